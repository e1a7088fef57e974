#include "platform/line_latency.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// The timer's value in ms, or -1 when the file is missing or unreadable.
int ReadTimer(const std::string& path) {
  if (path.empty()) return -1;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[16] = {};
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return -1;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || value < 0 || value > 255) return -1;
  return static_cast<int>(value);
}

// Empty when written, else the system's reason.
std::string WriteTimer(const std::string& path, int ms) {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);  // as a shell's echo 1 >
  if (fd < 0) return std::strerror(errno);
  std::string text = std::to_string(ms);
  ssize_t n = write(fd, text.data(), text.size());
  std::string reason = n == static_cast<ssize_t>(text.size()) ? "" : std::strerror(n < 0 ? errno : EIO);
  close(fd);
  return reason;
}

std::string Ms(int ms) { return std::to_string(ms) + " ms"; }

}  // namespace

std::string LatencyTimerPath(int fd, const std::string& sysfsRoot) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return {};
  return sysfsRoot + "/dev/char/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) +
         "/device/latency_timer";
}

LineLatency AskLowLatency(int fd, const std::string& sysfsRoot) {
  LineLatency got;
  serial_struct settings{};
  if (ioctl(fd, TIOCGSERIAL, &settings) != 0) {
    got.flagRefusal = std::strerror(errno);
  } else if ((settings.flags & ASYNC_LOW_LATENCY) != 0) {
    got.lowLatency = true;
  } else {
    settings.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(fd, TIOCSSERIAL, &settings) != 0) {
      got.flagRefusal = std::strerror(errno);
    } else if (ioctl(fd, TIOCGSERIAL, &settings) == 0 && (settings.flags & ASYNC_LOW_LATENCY) == 0) {
      got.flagRefusal = "the driver keeps it off";
    } else {
      got.lowLatency = true;
    }
  }

  // Read after the flag: some drivers lower the timer for it themselves.
  std::string timer = LatencyTimerPath(fd, sysfsRoot);
  got.timerWasMs = got.timerMs = ReadTimer(timer);
  if (got.timerMs > kLowLatencyTimerMs) {
    got.timerRefusal = WriteTimer(timer, kLowLatencyTimerMs);
    got.timerMs = ReadTimer(timer);
    if (got.timerRefusal.empty() && got.timerMs > kLowLatencyTimerMs) got.timerRefusal = "the driver keeps it";
  }
  return got;
}

std::string LineLatency::Describe() const {
  std::string text = lowLatency ? "low latency on" : "no low-latency setting (" + flagRefusal + ")";
  if (timerMs < 0) return lowLatency ? text : text + ", as for a built-in port or a pty";
  text += "; latency timer " + Ms(timerMs);
  if (timerWasMs != timerMs) text += " (was " + Ms(timerWasMs) + ")";
  if (!timerRefusal.empty()) {
    text += ": cannot lower it (" + timerRefusal + "); each reply may wait up to " + Ms(timerMs) +
            " in the adapter";
  }
  return text;
}

std::string DescribeLowLatencyOffer(int fd, const std::string& sysfsRoot) {
  serial_struct settings{};
  std::string text = ioctl(fd, TIOCGSERIAL, &settings) == 0
                         ? "low latency available"
                         : "no low-latency setting (" + std::string(std::strerror(errno)) + ")";
  bool flag = text.starts_with("low");
  std::string timer = LatencyTimerPath(fd, sysfsRoot);
  int ms = ReadTimer(timer);
  if (ms < 0) return text;
  text += "; latency timer " + Ms(ms);
  if (ms <= kLowLatencyTimerMs) return text;
  if (access(timer.c_str(), W_OK) == 0) return text + ", set to " + Ms(kLowLatencyTimerMs) + " when the line opens";
  std::string reason = std::strerror(errno);
  return text + (flag ? ", which the driver's low latency may lower" : "") + "; this account cannot write it (" +
         timer + ": " + reason + "): the udev rule 99-rovan-dorvik-latency.rules sets it when the adapter is plugged in";
}

}  // namespace platform
