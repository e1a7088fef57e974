/*
 * Polls the terminals from a timer thread. RunTimer wakes at each interval and calls Tick. When
 * polling is neither paused nor held back by either worker thread, Tick asks the poller to poll
 * the current terminal of the list, and moves on only when that turn was taken.
 */
#include "dorvik/station/com_ctr.h"

#include <chrono>

namespace dorvik {

TComCtr::TComCtr(TMyThread& sendThread, TMyThread& receiveThread, IPoller& poller, platform::Clock& clock)
    : sendThread_(sendThread), receiveThread_(receiveThread), poller_(poller), clock_(clock) {}

TComCtr::~TComCtr() { Stop(); }

bool TComCtr::AddTerminal(int number) {
  if (count_ >= kPollListSize) return false;
  pollList_[count_++] = number;
  return true;
}

std::vector<int> TComCtr::SetUpPollList(const std::vector<int>& terminals) {
  std::vector<int> left;
  for (int number : terminals) {
    if (!AddTerminal(number)) left.push_back(number);
  }
  // With a single terminal, 255 follows it, so every other poll goes to everyone.
  if (terminals.size() == 1) AddTerminal(kPollEveryone);
  return left;
}

void TComCtr::ClearHoldOffs() {
  sendThread_.holdOff = 0;
  receiveThread_.holdOff = 0;
}

void TComCtr::Tick() {
  if (Paused() || count_ < 1) return;
  if (sendThread_.IdleMs() < interval_ || receiveThread_.IdleMs() < interval_) return;
  if (sendThread_.holdOff > 0 || receiveThread_.holdOff > 0) {
    // Both budgets shrink by one interval per tick that gets this far, and they may go below 0.
    // With a 50 ms interval, a hold-off of 160 runs 110, 60, 10, -40, and only the fifth such tick
    // may poll.
    sendThread_.holdOff -= interval_;
    receiveThread_.holdOff -= interval_;
    return;
  }
  if (poller_.SendPoll(pollList_[next_], [this] { return LineQuiet(); })) next_ = (next_ + 1) % count_;
}

bool TComCtr::LineQuiet() const {
  // Asked again under the sender's lock: a pause that came since the tick
  // looked still stops the poll.
  return !Paused() && sendThread_.IdleMs() >= interval_ && receiveThread_.IdleMs() >= interval_ && sendThread_.holdOff <= 0 &&
         receiveThread_.holdOff <= 0;
}

void TComCtr::Start(int rate) {
  interval_ = 1000 / rate;
  // A second Start while the timer runs only changes the interval.
  if (timer_.joinable()) return;
  stopping_ = false;
  timer_ = std::thread([this] { RunTimer(); });
}

void TComCtr::Stop() {
  {
    std::lock_guard guard(timerLock_);
    stopping_ = true;
  }
  timerWake_.notify_all();
  if (timer_.joinable()) timer_.join();
}

void TComCtr::RunTimer() {
  // Ticks at absolute deadlines, so the cadence does not drift with the
  // time a tick takes.
  using Steady = std::chrono::steady_clock;
  auto next = Steady::now();
  // The lock is held only while waiting, so Stop can set stopping_ and wake the wait between
  // ticks.
  std::unique_lock lock(timerLock_);
  while (!stopping_) {
    progress.Bump();
    next += std::chrono::milliseconds(interval_);
    if (timerWake_.wait_until(lock, next, [this] { return stopping_; })) break;
    lock.unlock();
    Tick();
    if (onTick) onTick(clock_.NowMs());
    lock.lock();
    if (Steady::now() > next + std::chrono::milliseconds(interval_)) next = Steady::now();  // fell behind: no burst
  }
}

}  // namespace dorvik
