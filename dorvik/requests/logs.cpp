#include "dorvik/requests/logs.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "platform/cp936.h"
#include "platform/exchange_files.h"

namespace dorvik {

namespace {
// One write with O_APPEND: a line or block lands whole at the file's end.
void Append(const std::string& folder, const std::string& name, const std::string& bytes) {
  if (!platform::EnsureFolder(folder)) return;
  int fd = open((folder + "/" + name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = write(fd, bytes.data(), bytes.size());
  close(fd);
}
}  // namespace

LocalTime LocalTimeNow() {
  timeval now;
  gettimeofday(&now, nullptr);
  std::tm t{};
  localtime_r(&now.tv_sec, &t);
  return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(now.tv_usec / 1000)};
}

std::string TimeOfDay(const LocalTime& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d:%03d", t.hour, t.minute, t.second, t.millisecond);
  return text;
}

Logs::Logs(std::string exchangeFolder) : folder_(std::move(exchangeFolder)), now_(LocalTimeNow) {}

std::string Logs::TraceFileName(const LocalTime& t) const {
  char name[40];
  std::snprintf(name, sizeof name, "%04d-%02d-%02d %02d.TXT", t.year, t.month, t.day, t.hour);
  return name;
}

std::string Logs::ExchangeFileName(const LocalTime& t) const {
  char name[32];
  std::snprintf(name, sizeof name, "%04d-%02d-%02d.TXT", t.year, t.month, t.day);
  return name;
}

void Logs::Trace(const std::string& text) noexcept {
  try {
    std::lock_guard guard(lock_);
    LocalTime t = now_();
    Append(folder_ + "/SYS", TraceFileName(t), TimeOfDay(t) + ": " + platform::Utf8ToCp936(text) + "\r\n");
  } catch (...) {
    // Logging never stops the thread that logs.
  }
}

void Logs::LogExchange(const std::vector<std::string>& lines, const std::string& kind) noexcept {
  try {
    std::lock_guard guard(lock_);
    LocalTime t = now_();
    std::string block;
    if (kind == "1") block += TimeOfDay(t) + platform::Utf8ToCp936("【T1】") + "\r\n";
    if (kind == "2") block += TimeOfDay(t) + platform::Utf8ToCp936("【R1】") + "\r\n";
    for (const auto& line : lines) block += line + "\r\n";
    if (kind == "2") block += std::string(28, '*') + "\r\n\r\n";
    Append(folder_ + "/LOG", ExchangeFileName(t), block);
  } catch (...) {
  }
}

}  // namespace dorvik
