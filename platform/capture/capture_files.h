#pragma once
// The files of one capture: the first one named by the user, then
// "<name>-0001.pcapng", "-0002" ... once a file reaches its size limit, each
// starting with its own section and interface blocks. Only the newest
// `filesKept` stay on disk, so a capture left running cannot fill it.
// Used by the writer thread alone.
//
// Capture files often lie in shared folders under names anyone can guess,
// so a file is only ever written after this capture created it: never
// through a symbolic link, never into a file another user made. Blocks are
// written with write(2), unbuffered, so a block counts as recorded only once
// the disk took it, and a refused block is cut off again: the file always
// ends with a whole block.
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

namespace platform::capture {

// "/x/line.pcapng", 1 -> "/x/line-0001.pcapng"; a name without the
// extension gets the number and the extension appended.
std::string RotatedName(const std::string& first, int index);

// Creates `path` for writing, new: a file of our own left there earlier is
// removed first (a capture file given by name starts afresh), while a
// symbolic link or a file of another user is refused. -1 with the reason in
// `error` otherwise; `refused` tells a name refused for what stands there
// from a disk that fails.
int CreateCaptureFile(const std::string& path, std::string& error, bool& refused);

class CaptureFiles {
 public:
  // `notice` hears a rotated name passed over for what stood there.
  CaptureFiles(std::string first, uint64_t limitBytes, int filesKept,
               std::function<void(const std::string&)> notice = nullptr)
      : first_(std::move(first)), limitBytes_(limitBytes), filesKept_(filesKept), notice_(std::move(notice)) {}
  ~CaptureFiles() { Close(); }
  CaptureFiles(const CaptureFiles&) = delete;
  CaptureFiles& operator=(const CaptureFiles&) = delete;

  // `header` gives the blocks every file starts with (section header and the
  // interfaces known so far).
  bool Open(const std::function<std::string()>& header, std::string& error);
  // Appends a block, first starting the next file when this one would grow
  // past the limit (a block larger than the limit still goes into a file of
  // its own). False, with the reason, when the disk refuses: nothing of the
  // block stays in the file.
  bool Write(std::string_view block, std::string& error);
  void Close();
  const std::string& CurrentPath() const { return current_; }
  uint64_t CurrentSize() const { return size_; }

 private:
  bool Start(const std::string& path, std::string& error, bool& refused);
  bool StartNext(std::string& error);
  bool WriteAll(std::string_view bytes, std::string& error);
  std::string first_;
  uint64_t limitBytes_;
  int filesKept_;
  std::function<void(const std::string&)> notice_;
  std::function<std::string()> header_;
  int fd_ = -1;
  std::string current_;
  uint64_t size_ = 0;
  uint64_t headerSize_ = 0;
  int nextIndex_ = 1;
  std::deque<std::string> kept_;
};

}  // namespace platform::capture
