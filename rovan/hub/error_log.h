#pragma once
// rovan.txt beside the program: numbered lines of errors that reached the
// main loop, and key/value entries of errors caught on the link thread.
#include <functional>
#include <mutex>
#include <string>

namespace rovan {

inline constexpr long kErrorLogLimitBytes = 51328;  // 401 records of 128 bytes

class ErrorLog {
 public:
  // `programPath` is the program's full path (the section of assertion
  // entries); the log is <folder>/rovan.txt.
  ErrorLog(std::string folder, std::string programPath);

  // Appends "%5s <date time> <text>" and returns the line's number (the
  // count of lines before it + 1). Text is UTF-8; it is stored as CP936.
  int AppendNumbered(const std::string& text);
  // <folder>/rovan<number>.JPG
  std::string ScreenshotPath(int number) const;
  // One "key=value" entry in the section of the program's path: key = date
  // and time, value = message, unit and line. A key the section already
  // holds (a second entry in the same second) gets "_2", "_3", ... after
  // the time, so every entry keeps a key of its own. The file is emptied
  // first when it has reached the limit. Never throws; every failure is
  // ignored.
  void AssertLog(const std::string& message, const std::string& unit, int line) noexcept;
  // Where the keys' date and time come from (LogTimeStamp unless a test
  // plays the clock).
  void SetTimeStampSource(std::function<std::string()> source) { timeStamp_ = std::move(source); }

  const std::string& Path() const { return path_; }

 private:
  std::string folder_;
  std::string programPath_;
  std::string path_;
  void NoteWrite(bool written, const std::string& entry);

  std::mutex lock_;  // the link thread and the main thread both write
  bool writeFailing_ = false;
  std::function<std::string()> timeStamp_;
};

// "2026-12-12 09:05:03": the date and time written into the log.
std::string LogTimeStamp();

}  // namespace rovan
