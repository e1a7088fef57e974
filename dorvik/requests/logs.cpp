#include "dorvik/requests/logs.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

#include "platform/cp936.h"
#include "platform/exchange_files.h"
#include "platform/service/journal.h"

namespace dorvik {

namespace {
// Appends a line or block whole at the file's end (O_APPEND; the logs' lock
// keeps our own writers apart), or not at all: a write that stops half way
// (a full disk) is cut back off. False, with errno, when nothing was added.
bool Append(const std::string& folder, const std::string& name, const std::string& bytes) {
  if (!platform::EnsureFolder(folder)) return false;
  int fd = open((folder + "/" + name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  off_t before = lseek(fd, 0, SEEK_END);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  int error = errno;
  if (done < bytes.size() && done > 0 && before >= 0) {
    [[maybe_unused]] int cut = ftruncate(fd, before);
  }
  close(fd);
  errno = error;
  return done == bytes.size();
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

bool Logs::TraceLocked(const LocalTime& t, const std::string& text) {
  std::string line = TimeOfDay(t) + ": " + platform::Utf8ToCp936(text) + "\r\n";
  if (trace_.now) {
    // The first line after an episode says what it cost.
    line = TimeOfDay(t) + ": " + platform::Utf8ToCp936("trace log could not be written: " + std::to_string(trace_.lost) +
                                                       " lines lost") + "\r\n" + line;
  }
  if (Append(folder_ + "/SYS", TraceFileName(t), line)) {
    trace_ = {};
    return true;
  }
  if (!trace_.now) {
    std::cerr << "dorvik: trace log " << folder_ << "/SYS cannot be written (" << std::strerror(errno)
              << "); its lines are lost until it can" << std::endl;
  }
  trace_.now = true;
  ++trace_.lost;
  return false;
}

void Logs::Trace(const std::string& text) noexcept {
  platform::service::JournalLine(platform::service::kJournalInfo, text);
  try {
    std::lock_guard guard(lock_);
    TraceLocked(now_(), text);
  } catch (...) {
    // Logging never stops the thread that logs.
  }
}

void Logs::LogExchange(const std::vector<std::string>& lines, const std::string& kind) noexcept {
  // The journal takes each request's or reply's first line (code and
  // terminal) as one entry; the exchange log keeps the whole block.
  if (!lines.empty() && (kind == "1" || kind == "2")) {
    platform::service::JournalLine(platform::service::kJournalInfo,
                                   (kind == "1" ? "request " : "reply ") + platform::Cp936ToUtf8(lines.front()));
  }
  try {
    std::lock_guard guard(lock_);
    LocalTime t = now_();
    std::string block;
    if (kind == "1") block += TimeOfDay(t) + platform::Utf8ToCp936("【T1】") + "\r\n";
    if (kind == "2") block += TimeOfDay(t) + platform::Utf8ToCp936("【R1】") + "\r\n";
    for (const auto& line : lines) block += line + "\r\n";
    if (kind == "2") block += std::string(28, '*') + "\r\n\r\n";
    if (Append(folder_ + "/LOG", ExchangeFileName(t), block)) {
      if (exchange_.now) {
        TraceLocked(t, "exchange log written again: " + std::to_string(exchange_.lost) + " blocks lost");
      }
      exchange_ = {};
      return;
    }
    if (!exchange_.now) {
      TraceLocked(t, "exchange log " + folder_ + "/LOG cannot be written (" + std::strerror(errno) +
                         "); its blocks are lost until it can");
    }
    exchange_.now = true;
    ++exchange_.lost;
  } catch (...) {
  }
}

}  // namespace dorvik
