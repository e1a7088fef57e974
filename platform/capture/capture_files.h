#pragma once
// The files of one capture: the first one named by the user, then
// "<name>-0001.pcapng", "-0002" ... once a file reaches its size limit, each
// starting with its own section and interface blocks. Only the newest
// `filesKept` stay on disk, so a capture left running cannot fill it.
// Used by the writer thread alone.
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

namespace platform::capture {

// "/x/line.pcapng", 1 -> "/x/line-0001.pcapng"; a name without the
// extension gets the number and the extension appended.
std::string RotatedName(const std::string& first, int index);

class CaptureFiles {
 public:
  CaptureFiles(std::string first, uint64_t limitBytes, int filesKept)
      : first_(std::move(first)), limitBytes_(limitBytes), filesKept_(filesKept) {}
  ~CaptureFiles() { Close(); }
  CaptureFiles(const CaptureFiles&) = delete;
  CaptureFiles& operator=(const CaptureFiles&) = delete;

  // `header` gives the blocks every file starts with (section header and the
  // interfaces known so far).
  bool Open(const std::function<std::string()>& header, std::string& error);
  // Appends a block, first starting the next file when this one would grow
  // past the limit (a block larger than the limit still goes into a file of
  // its own). False, with the reason, when the disk refuses.
  bool Write(std::string_view block, std::string& error);
  bool Flush(std::string& error);
  void Close();
  const std::string& CurrentPath() const { return current_; }
  uint64_t CurrentSize() const { return size_; }

 private:
  bool Start(const std::string& path, std::string& error);
  std::string first_;
  uint64_t limitBytes_;
  int filesKept_;
  std::function<std::string()> header_;
  std::FILE* file_ = nullptr;
  std::string current_;
  uint64_t size_ = 0;
  uint64_t headerSize_ = 0;
  int nextIndex_ = 1;
  std::deque<std::string> kept_;
};

}  // namespace platform::capture
