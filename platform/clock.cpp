/*
 * Real and simulated clocks behind one interface: SteadyClock reads CLOCK_MONOTONIC and sleeps or
 * polls against it, while VirtualClock only advances its counters, so its waits return at once.
 */
#include "platform/clock.h"

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <vector>

namespace platform {

namespace {
timespec ToTimespec(double ms) {
  if (ms < 0) ms = 0;
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ms / 1000.0);
  // 1500.5 ms gives 1 s and 500,500,000 ns.
  ts.tv_nsec = static_cast<long>(std::fmod(ms, 1000.0) * 1'000'000.0);
  if (ts.tv_nsec >= 1'000'000'000) ts.tv_nsec = 999'999'999;
  return ts;
}
}  // namespace

double SteadyClock::NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1'000'000.0;
}

void SteadyClock::SleepMs(double ms) {
  timespec ts = ToTimespec(ms);
  // The remaining time is written back into ts, so an interrupted sleep resumes for the rest.
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
  }
}

int SteadyClock::WaitReadable(std::span<const int> fds, double ms) {
  std::vector<pollfd> polled;
  polled.reserve(fds.size());
  for (int fd : fds) polled.push_back({fd, POLLIN, 0});
  timespec ts = ToTimespec(ms);
  // A negative wait polls with no timeout.
  int n = ppoll(polled.data(), polled.size(), ms < 0 ? nullptr : &ts, nullptr);
  // Timeout and error both give -1.
  if (n <= 0) return -1;
  for (size_t i = 0; i < polled.size(); ++i) {
    // The lowest ready index wins; revents also counts errors and hang-ups, not only readable
    // data.
    if (polled[i].revents != 0) return static_cast<int>(i);
  }
  return -1;
}

void VirtualClock::SleepMs(double ms) {
  if (ms < 0) ms = 0;
  now_ += ms;
  slept_ += ms;
}

int VirtualClock::WaitReadable(std::span<const int>, double ms) {
  // An endless wait advances one second, and nothing is ever readable.
  SleepMs(ms < 0 ? 1000.0 : ms);
  return -1;
}

SteadyClock& SystemClock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace platform
