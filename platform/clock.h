#pragma once
// Time source for the links: every time limit is read from a Clock and every
// wait goes through it, so tests run the links on a virtual clock.
#include <span>

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds of a monotonic tick count.
  virtual double NowMs() = 0;
  virtual void SleepMs(double ms) = 0;
  // Waits until one of `fds` is readable or `ms` have passed (ms < 0: no
  // limit). Returns the index of a readable descriptor, or -1 on time-out.
  // A descriptor that is hung up or in error also counts as readable.
  virtual int WaitReadable(std::span<const int> fds, double ms) = 0;
};

// The real monotonic clock; waits use ppoll, so an idle link costs nothing.
class SteadyClock final : public Clock {
 public:
  double NowMs() override;
  void SleepMs(double ms) override;
  int WaitReadable(std::span<const int> fds, double ms) override;
};

// A clock that only moves when told to or when someone sleeps or waits on it.
// Waits never see descriptors: they simply let the time pass.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(double startMs = 1000.0) : now_(startMs) {}
  double NowMs() override { return now_; }
  void SleepMs(double ms) override;
  int WaitReadable(std::span<const int> fds, double ms) override;
  void Advance(double ms) { now_ += ms; }
  // Total time spent in SleepMs and WaitReadable.
  double SleptMs() const { return slept_; }

 private:
  double now_;
  double slept_ = 0;
};

SteadyClock& SystemClock();

}  // namespace platform
