#include "rovan/link/thread_messages.h"

namespace rovan {

void ThreadMessageQueue::Post(const ThreadMessage& message) {
  {
    std::lock_guard guard(lock_);
    messages_.push_back(message);
  }
  posted_.Signal();
}

size_t ThreadMessageQueue::DiscardAll(uint32_t counted) {
  std::lock_guard guard(lock_);
  // The link calls this for every byte it reads: nothing queued, no system
  // call. A wake left set meanwhile is harmless: Take clears before looking.
  if (messages_.empty()) return 0;
  size_t count = 0;
  for (const auto& message : messages_) count += message.message == counted && counted != 0;
  messages_.clear();
  posted_.Clear();
  return count;
}

size_t ThreadMessageQueue::Size() {
  std::lock_guard guard(lock_);
  return messages_.size();
}

std::optional<ThreadMessage> ThreadMessageQueue::TakeNow(uint32_t maxMessage) {
  std::lock_guard guard(lock_);
  // Cleared before looking, so a message posted after the look wakes the wait.
  posted_.Clear();
  for (auto it = messages_.begin(); it != messages_.end(); ++it) {
    if (it->message <= maxMessage) {
      ThreadMessage taken = *it;
      messages_.erase(it);
      return taken;
    }
  }
  return std::nullopt;
}

std::optional<ThreadMessage> ThreadMessageQueue::Take(platform::Clock& clock, double timeoutMs, uint32_t maxMessage) {
  double deadline = clock.NowMs() + timeoutMs;
  for (;;) {
    if (auto message = TakeNow(maxMessage)) return message;
    double left = deadline - clock.NowMs();
    if (left <= 0) return std::nullopt;
    int fds[1] = {posted_.Fd()};
    clock.WaitReadable(fds, left);
  }
}

}  // namespace rovan
