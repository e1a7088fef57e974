#include "platform/capture/capture_files.h"

#include <cerrno>
#include <cstring>

namespace platform::capture {

namespace {
constexpr std::string_view kExtension = ".pcapng";
}

std::string RotatedName(const std::string& first, int index) {
  char number[16];
  std::snprintf(number, sizeof number, "-%04d", index);
  bool hasExtension = first.size() > kExtension.size() && first.ends_with(kExtension);
  std::string stem = hasExtension ? first.substr(0, first.size() - kExtension.size()) : first;
  return stem + number + std::string(kExtension);
}

bool CaptureFiles::Start(const std::string& path, std::string& error) {
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  current_ = path;
  size_ = 0;
  kept_.push_back(path);
  while (filesKept_ > 0 && kept_.size() > static_cast<size_t>(filesKept_)) {
    std::remove(kept_.front().c_str());
    kept_.pop_front();
  }
  std::string head = header_();
  headerSize_ = head.size();
  if (std::fwrite(head.data(), 1, head.size(), file_) != head.size()) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  size_ = head.size();
  return true;
}

bool CaptureFiles::Open(const std::function<std::string()>& header, std::string& error) {
  header_ = header;
  return Start(first_, error);
}

bool CaptureFiles::Write(std::string_view block, std::string& error) {
  if (file_ == nullptr) {
    error = "no capture file is open";
    return false;
  }
  if (limitBytes_ > 0 && size_ + block.size() > limitBytes_ && size_ > headerSize_) {
    Close();
    if (!Start(RotatedName(first_, nextIndex_++), error)) return false;
  }
  if (std::fwrite(block.data(), 1, block.size(), file_) != block.size()) {
    error = current_ + ": " + std::strerror(errno);
    return false;
  }
  size_ += block.size();
  return true;
}

bool CaptureFiles::Flush(std::string& error) {
  if (file_ != nullptr && std::fflush(file_) != 0) {
    error = current_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void CaptureFiles::Close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

}  // namespace platform::capture
