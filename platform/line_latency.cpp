/*
 * Asks a serial line for low latency in two ways: through the driver's ASYNC_LOW_LATENCY flag,
 * reached by the get and set calls passed in, and through the adapter's latency_timer file, found
 * in sysfs by the device's major and minor numbers. AskLowLatency runs AskNow on a detached thread
 * with a duplicated descriptor and waits for it only a bounded time. AskNow turns the flag on when
 * it is off, then lowers the timer when it is above kLowLatencyTimerMs and reads it back. Describe
 * turns the resulting LineLatency into text, while DescribeLowLatencyOffer reports what opening
 * the line would do and puts back the flag it probed.
 */
#include "platform/line_latency.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

namespace {

// A missing file gives ms -1 with an empty problem, which callers treat as a line without a timer.
struct TimerReading {
  int ms = -1;          // -1: none, or unreadable
  std::string problem;  // why a timer that is there cannot be read
};

// Accepts only a decimal number from 0 to 255, followed by nothing or a newline. "16\n" gives 16,
// while "300" or "abc" leave ms at -1 and quote the text as the problem. An empty path gives no
// timer.
TimerReading ReadTimer(const std::string& path) {
  TimerReading reading;
  if (path.empty()) return reading;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOENT and ENOTDIR mean the device has no such timer, which is no problem; other errors,
    // such as EACCES, are reported.
    if (errno != ENOENT && errno != ENOTDIR) reading.problem = std::strerror(errno);
    return reading;
  }
  // One byte is held back, so strtol always finds a terminating zero.
  char text[16] = {};
  ssize_t n = read(fd, text, sizeof text - 1);
  // errno is saved before close, which may change it.
  int readError = errno;
  close(fd);
  if (n < 0) {
    reading.problem = std::strerror(readError);
    return reading;
  }
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || value < 0 || value > 255 || (*end != '\0' && *end != '\n')) {
    std::string shown(text, static_cast<size_t>(n));
    while (!shown.empty() && shown.back() == '\n') shown.pop_back();
    reading.problem = "it reads \"" + shown + "\"";
    return reading;
  }
  reading.ms = static_cast<int>(value);
  return reading;
}

// Empty when written, else the system's reason.
std::string WriteTimer(const std::string& path, int ms) {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);  // as a shell's echo 1 >
  if (fd < 0) return std::strerror(errno);
  std::string text = std::to_string(ms);
  ssize_t n = write(fd, text.data(), text.size());
  // A short write leaves errno unset, so it is reported as EIO.
  std::string reason = n == static_cast<ssize_t>(text.size()) ? "" : std::strerror(n < 0 ? errno : EIO);
  close(fd);
  return reason;
}

std::string Ms(int ms) { return std::to_string(ms) + " ms"; }

// Sets the low-latency flag: empty when the driver took it, else why not.
std::string SetFlag(int fd, serial_struct settings, const SerialSettingsCalls& calls) {
  // settings is a copy, so the caller's struct keeps the old flags; DescribeLowLatencyOffer uses
  // this to put the flag back.
  settings.flags |= ASYNC_LOW_LATENCY;
  if (calls.set(fd, settings) != 0) return std::strerror(errno);
  // The flags are read back because a driver may accept the set call and still leave the flag off.
  if (calls.get(fd, settings) != 0) return std::strerror(errno);
  return (settings.flags & ASYNC_LOW_LATENCY) != 0 ? "" : "the driver keeps it off";
}

LineLatency AskNow(int fd, const std::string& sysfsRoot, const SerialSettingsCalls& calls) {
  LineLatency got;
  serial_struct settings{};
  if (calls.get(fd, settings) != 0) {
    got.flagRefusal = std::strerror(errno);
  } else {
    got.hasSettings = true;
    // An already set flag is left alone; flagRefusal stays empty and lowLatency becomes true.
    if ((settings.flags & ASYNC_LOW_LATENCY) == 0) got.flagRefusal = SetFlag(fd, settings, calls);
    got.lowLatency = got.flagRefusal.empty();
  }

  // Read after the flag: some drivers lower the timer for it themselves.
  std::string timer = LatencyTimerPath(fd, sysfsRoot);
  TimerReading before = ReadTimer(timer);
  got.timerWasMs = got.timerMs = before.ms;
  got.timerUnreadable = before.problem;
  // A missing or unreadable timer has ms -1 and is never written; only a timer above the limit is
  // lowered.
  if (got.timerMs > kLowLatencyTimerMs) {
    got.timerRefusal = WriteTimer(timer, kLowLatencyTimerMs);
    TimerReading after = ReadTimer(timer);
    got.timerMs = after.ms;
    got.timerUnreadable = after.problem;
    // A write that succeeded but did not stick is still a refusal, so Describe can name the
    // possible delay.
    if (got.timerRefusal.empty() && got.timerMs > kLowLatencyTimerMs) got.timerRefusal = "the driver keeps it";
  }
  return got;
}

}  // namespace

// The set call gets a const struct, so it passes ioctl a mutable copy.
SerialSettingsCalls SystemSerialSettings() {
  return {[](int fd, serial_struct& settings) { return ioctl(fd, TIOCGSERIAL, &settings); },
          [](int fd, const serial_struct& settings) {
            serial_struct copy = settings;
            return ioctl(fd, TIOCSSERIAL, &copy);
          }};
}

// Anything that is not a character device gives an empty path, which ReadTimer treats as no timer.
// For device 188:0 the path is <root>/dev/char/188:0/device/latency_timer.
std::string LatencyTimerPath(int fd, const std::string& sysfsRoot) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return {};
  return sysfsRoot + "/dev/char/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) +
         "/device/latency_timer";
}

LineLatency AskLowLatency(int fd, const std::string& sysfsRoot, std::chrono::milliseconds limit,
                          const SerialSettingsCalls& calls) {
  // Asked on a thread of its own with a copy of the descriptor, so that a
  // device that does not answer holds up neither the caller nor the line.
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  // Without a duplicate descriptor, the question is asked on the caller's thread with no time
  // limit.
  if (copy < 0) return AskNow(fd, sysfsRoot, calls);
  struct Asking {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    LineLatency got;
  };
  // The state is shared, so a thread that finishes after the time-out still writes into live
  // memory; the last holder frees it.
  auto asking = std::make_shared<Asking>();
  try {
    std::thread([asking, copy, sysfsRoot, calls] {
      LineLatency got = AskNow(copy, sysfsRoot, calls);
      // The thread closes only its own copy, so the caller's descriptor is not affected by a late
      // answer.
      close(copy);
      std::lock_guard guard(asking->lock);
      asking->got = std::move(got);
      asking->finished = true;
      asking->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    close(copy);
    // When no thread can be started, the question is asked on the caller's thread instead.
    return AskNow(fd, sysfsRoot, calls);
  }
  std::unique_lock guard(asking->lock);
  // A late answer is dropped. With a 200 ms limit, Describe then begins "low latency not taken
  // (the device did not answer within 200 ms)".
  if (asking->done.wait_for(guard, limit, [&] { return asking->finished; })) return asking->got;
  LineLatency late;
  late.hasSettings = true;
  late.flagRefusal = "the device did not answer within " + Ms(static_cast<int>(limit.count()));
  return late;
}

// Reports the flag first, then the timer: timerWasMs 16 and timerMs 2 with the flag on give "low
// latency on; latency timer 2 ms (was 16 ms)".
std::string LineLatency::Describe() const {
  std::string text = lowLatency      ? "low latency on"
                     : hasSettings ? "low latency not taken (" + flagRefusal + ")"
                                   : "no low-latency setting (" + flagRefusal + ")";
  if (!timerUnreadable.empty()) return text + "; latency timer unreadable (" + timerUnreadable + ")";
  // lowLatency implies hasSettings, so the pty remark appears only when the settings could not be
  // read at all.
  if (timerMs < 0) return lowLatency || hasSettings ? text : text + ", as on a pty";
  text += "; latency timer " + Ms(timerMs);
  if (timerWasMs != timerMs) text += " (was " + Ms(timerWasMs) + ")";
  if (!timerRefusal.empty()) {
    text += ": cannot lower it (" + timerRefusal + "); each reply may wait up to " + Ms(timerMs) +
            " in the adapter";
  }
  return text;
}

// Leaves the line as it found it: the flag is set only to learn whether the driver keeps it and is
// then put back, and the timer is only read, with write access tested through access().
std::string DescribeLowLatencyOffer(int fd, const std::string& sysfsRoot, const SerialSettingsCalls& calls) {
  serial_struct settings{};
  std::string text;
  bool flag = false;
  if (calls.get(fd, settings) != 0) {
    text = "no low-latency setting (" + std::string(std::strerror(errno)) + ")";
  } else if ((settings.flags & ASYNC_LOW_LATENCY) != 0) {
    text = "low latency on";
    flag = true;
  } else {
    // Only asking tells whether the driver takes it; then it is put back.
    std::string refusal = SetFlag(fd, settings, calls);
    // settings still holds the flags read before SetFlag, so this turns the flag off again; the
    // result of this call is not checked.
    calls.set(fd, settings);
    flag = refusal.empty();
    text = flag ? "low latency available" : "low latency not taken (" + refusal + ")";
  }
  std::string timer = LatencyTimerPath(fd, sysfsRoot);
  TimerReading reading = ReadTimer(timer);
  if (!reading.problem.empty()) return text + "; latency timer unreadable (" + reading.problem + ")";
  if (reading.ms < 0) return text;
  text += "; latency timer " + Ms(reading.ms);
  // A timer at or below the limit needs nothing more. Above it, the text says whether opening the
  // line will lower it, or why this account cannot.
  if (reading.ms <= kLowLatencyTimerMs) return text;
  if (access(timer.c_str(), W_OK) == 0) return text + ", set to " + Ms(kLowLatencyTimerMs) + " when the line opens";
  std::string reason = std::strerror(errno);
  return text + (flag ? ", which the driver's low latency may lower" : "") + "; this account cannot write it (" +
         timer + ": " + reason + "): the udev rule 99-rovan-dorvik-latency.rules sets it when the adapter is plugged in";
}

}  // namespace platform
