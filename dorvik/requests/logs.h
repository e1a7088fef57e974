#pragma once
// Dorvik's two logs under TXT: the hourly trace log of checkpoint texts
// (TXT/SYS/yyyy-mm-dd hh.TXT) and the daily exchange log of every request and
// reply file (TXT/LOG/yyyy-mm-dd.TXT). Both CP936 text with CR LF lines.
// A log that cannot be written (a full disk) never holds half a line or
// block, and each such episode is told once when it starts (the trace log's
// on standard error, the exchange log's in the trace) and once, with what
// was lost, when the log can be written again.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace dorvik {

struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
};
LocalTime LocalTimeNow();

class Logs {
 public:
  explicit Logs(std::string exchangeFolder);
  void SetTimeSource(std::function<LocalTime()> source) { now_ = std::move(source); }

  // One line "hh:nn:ss:zzz: text". Text is UTF-8 here and stored as CP936.
  // Never throws; a failed write is dropped.
  void Trace(const std::string& text) noexcept;
  // Appends a block: kind "1" under "hh:nn:ss:zzz【T1】", kind "2" under
  // "…【R1】" and closed by 28 asterisks and an empty line; any other kind,
  // the lines alone. Lines are CP936.
  void LogExchange(const std::vector<std::string>& lines, const std::string& kind) noexcept;

  std::string TraceFileName(const LocalTime& t) const;
  std::string ExchangeFileName(const LocalTime& t) const;
  const std::string& Folder() const { return folder_; }

 private:
  std::string folder_;
  std::function<LocalTime()> now_;
  // An episode of failed writes of one log.
  struct Failing {
    bool now = false;
    int lost = 0;
  };
  bool TraceLocked(const LocalTime& t, const std::string& text);  // under lock_

  std::mutex lock_;  // one line or block is written whole before the next
  Failing trace_, exchange_;
};

std::string TimeOfDay(const LocalTime& t);  // hh:nn:ss:zzz

}  // namespace dorvik
