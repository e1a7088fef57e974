#pragma once
// Carries work from the link threads to the window's thread, in order. The
// calls wait in our own queue under a std::mutex and an event descriptor
// wakes the window's thread: nothing crosses threads through Qt's event
// queue, whose hand-over ThreadSanitizer cannot see (it would read every
// queued call as a race).
#include <QSocketNotifier>
#include <memory>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/wake_event.h"

namespace platform {

class MainThreadCalls {
 public:
  // Calls run on the thread that creates this object.
  MainThreadCalls();
  ~MainThreadCalls();
  MainThreadCalls(const MainThreadCalls&) = delete;
  MainThreadCalls& operator=(const MainThreadCalls&) = delete;

  // Queues `call`; returns at once.
  void Post(std::function<void()> call);
  // Runs `call` there and waits until it has run; on the window's thread
  // itself it runs at once. After Close it returns without running.
  void Call(std::function<void()> call);
  // Ends every wait in Call; later calls are dropped.
  void Close();
  bool OnWindowThread() const;

 private:
  // Queues `call`; its ticket, or 0 once closed.
  unsigned long long Enqueue(std::function<void()> call);
  void Drain();

  WakeEvent wake_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::mutex lock_;
  std::condition_variable ran_;
  std::deque<std::function<void()>> calls_;
  bool closed_ = false;
  unsigned long long finished_ = 0;  // calls run so far
  unsigned long long posted_ = 0;
};

}  // namespace platform
