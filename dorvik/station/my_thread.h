#pragma once
// TMyThread: what the receive and send threads share with the poll
// controller: a lock, a last-activity time and a hold-off budget.
#include <atomic>
#include <mutex>

#include "platform/clock.h"
#include "platform/service/liveness.h"

namespace dorvik {

class TMyThread {
 public:
  explicit TMyThread(platform::Clock& clock) : clock_(clock), lastActivity_(clock.NowMs()) {}
  virtual ~TMyThread() = default;

  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }
  std::mutex& Mutex() { return lock_; }

  void MarkAlive() {
    lastActivity_ = clock_.NowMs();
    if (aliveStamp != nullptr) aliveStamp->Bump();
  }
  // The thread's proof of life for the service watchdog, when it keeps one:
  // every MarkAlive bumps it (the send thread marks itself alive per job,
  // frame and download step).
  platform::service::ProgressStamp* aliveStamp = nullptr;
  // Whole milliseconds since the thread last marked itself alive. A
  // monotonic clock, so no day boundary can hold polling up.
  int IdleMs() const { return static_cast<int>(clock_.NowMs() - lastActivity_.load()); }

  // While above 0, polling waits; the poll controller counts it down.
  std::atomic<int> holdOff{0};
  // Holds polling off for at least `ms` from now: a running hold-off is
  // never shortened by a later, smaller one (a received chunk's 1000 ms must
  // not cut the 15 s that wait for the host's reply).
  void HoldOffAtLeast(int ms) {
    int current = holdOff.load();
    while (current < ms && !holdOff.compare_exchange_weak(current, ms)) {
    }
  }

 protected:
  platform::Clock& clock_;

 private:
  std::mutex lock_;
  std::atomic<double> lastActivity_;
};

}  // namespace dorvik
