/*
 * Queues calls under a mutex and wakes the creating thread through an event descriptor watched by
 * a QSocketNotifier, whose Drain runs them in queue order. Each queued call takes the next ticket.
 * Calls finish in ticket order, so Call waits until the finished count reaches its ticket, or
 * until Close ends every wait.
 */
#include "platform/qt/main_thread_calls.h"

#include <QThread>

namespace platform {

MainThreadCalls::MainThreadCalls()
    : notifier_(std::make_unique<QSocketNotifier>(wake_.Fd(), QSocketNotifier::Read)) {
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { Drain(); });
}

MainThreadCalls::~MainThreadCalls() {
  Close();
  notifier_.reset();
}

bool MainThreadCalls::OnWindowThread() const { return QThread::currentThread() == notifier_->thread(); }

unsigned long long MainThreadCalls::Enqueue(std::function<void()> call) {
  unsigned long long ticket = 0;
  {
    std::lock_guard guard(lock_);
    if (closed_) return 0;
    calls_.push_back(std::move(call));
    ticket = ++posted_;
  }
  wake_.Signal();
  return ticket;
}

void MainThreadCalls::Post(std::function<void()> call) { Enqueue(std::move(call)); }

void MainThreadCalls::Call(std::function<void()> call) {
  // On the window's thread a queued call could only run after this wait returned, so it runs here
  // directly instead.
  if (OnWindowThread()) {
    call();
    return;
  }
  unsigned long long ticket = Enqueue(std::move(call));
  if (ticket == 0) return;
  std::unique_lock guard(lock_);
  ran_.wait(guard, [&] { return finished_ >= ticket || closed_; });
}

void MainThreadCalls::Drain() {
  // Cleared before the queue is read, so a call queued meanwhile signals again and is not left
  // waiting.
  wake_.Clear();
  for (;;) {
    std::function<void()> call;
    {
      std::lock_guard guard(lock_);
      if (calls_.empty() || closed_) return;
      call = std::move(calls_.front());
      calls_.pop_front();
    }
    call();
    {
      std::lock_guard guard(lock_);
      ++finished_;
    }
    ran_.notify_all();
  }
}

void MainThreadCalls::Close() {
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    calls_.clear();
  }
  ran_.notify_all();
}

}  // namespace platform
