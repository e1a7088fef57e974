/*
 * Creates and rotates the files of one pcapng capture. Open creates the first file and writes the
 * header the callback returns. Write appends blocks, and when the size limit would be passed it
 * closes the file and starts the next numbered one. Start removes the oldest files beyond the kept
 * count. CreateCaptureFile refuses links and other users' files, and WriteAll cuts back any part
 * of a block the disk refused.
 */
#include "platform/capture/capture_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform::capture {

namespace {
constexpr std::string_view kExtension = ".pcapng";
// Rotated names passed over in a row before the capture gives up: someone
// is filling the folder with them.
constexpr int kNamesPassedOver = 16;

std::string Reason(const std::string& path, int error) { return path + ": " + std::strerror(error); }
}  // namespace

std::string RotatedName(const std::string& first, int index) {
  char number[16];
  // The buffer fits any int: "-%04d" gives at most 13 characters plus the terminator; 12 gives
  // "-0012", 12345 gives "-12345".
  std::snprintf(number, sizeof number, "-%04d", index);
  // The size test keeps a bare ".pcapng" as the stem: ".pcapng", 3 gives ".pcapng-0003.pcapng".
  bool hasExtension = first.size() > kExtension.size() && first.ends_with(kExtension);
  std::string stem = hasExtension ? first.substr(0, first.size() - kExtension.size()) : first;
  return stem + number + std::string(kExtension);
}

int CreateCaptureFile(const std::string& path, std::string& error, bool& refused) {
  refused = false;
  struct stat there {};
  if (lstat(path.c_str(), &there) == 0) {
    // Anything at the name counts as refused until it proves to be a regular file of this user.
    refused = true;
    if (S_ISLNK(there.st_mode)) {
      error = path + ": is a symbolic link; a capture is never written through one";
      return -1;
    }
    if (!S_ISREG(there.st_mode) || there.st_uid != geteuid()) {
      error = path + ": already exists and is not a capture file of this user; it is left as it is";
      return -1;
    }
    // Our own file, from an earlier capture: removed, never opened, so a
    // hard link planted under this name keeps what it points to.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      error = path + ": an earlier capture file cannot be removed: " + std::strerror(errno);
      return -1;
    }
    refused = false;
  }
  // O_EXCL with O_NOFOLLOW makes the create fail, rather than open, if anything appeared at the
  // name after the removal.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    int why = errno;
    refused = why == EEXIST || why == ELOOP;
    error = refused ? path + ": was made by someone else while the capture created it; it is left as it is"
                    : Reason(path, why);
  }
  return fd;
}

bool CaptureFiles::WriteAll(std::string_view bytes, std::string& error) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so it is reported as no space left.
      error = Reason(current_, n < 0 ? errno : ENOSPC);
      // What went out of a refused block is cut off, so the file ends whole.
      if (done > 0 && ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
        error += " (its last block stays cut short)";
      }
      return false;
    }
    done += static_cast<size_t>(n);
  }
  size_ += bytes.size();
  return true;
}

bool CaptureFiles::Start(const std::string& path, std::string& error, bool& refused) {
  fd_ = CreateCaptureFile(path, error, refused);
  if (fd_ < 0) return false;
  current_ = path;
  size_ = 0;
  kept_.push_back(path);
  // A filesKept_ of 0 or less keeps every file. With 3 kept, starting the fourth file removes the
  // first, the oldest at the front.
  while (filesKept_ > 0 && kept_.size() > static_cast<size_t>(filesKept_)) {
    std::remove(kept_.front().c_str());
    kept_.pop_front();
  }
  std::string head = header_();
  headerSize_ = head.size();
  return WriteAll(head, error);
}

bool CaptureFiles::StartNext(std::string& error) {
  for (int passed = 1;; ++passed) {
    bool refused = false;
    if (Start(RotatedName(first_, nextIndex_++), error, refused)) return true;
    // A failing disk ends rotation at once. Refused names are skipped, at most 16 in a row, and
    // each skip is reported through notice_.
    if (!refused || passed >= kNamesPassedOver) return false;
    if (notice_) notice_("capture: " + error + "; the capture goes on in the next file");
  }
}

bool CaptureFiles::Open(const std::function<std::string()>& header, std::string& error) {
  // header_ is kept so that each rotated file starts with the blocks known when it is created.
  header_ = header;
  bool refused = false;
  return Start(first_, error, refused);
}

bool CaptureFiles::Write(std::string_view block, std::string& error) {
  if (fd_ < 0) {
    error = "no capture file is open";
    return false;
  }
  // A file holding only its header never rotates. With limit 1000, header 200, size 200 and a
  // block of 5000, the block is written there without rotating, so an oversized block gets a file
  // of its own.
  if (limitBytes_ > 0 && size_ + block.size() > limitBytes_ && size_ > headerSize_) {
    Close();
    if (!StartNext(error)) return false;
  }
  return WriteAll(block, error);
}

void CaptureFiles::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace platform::capture
