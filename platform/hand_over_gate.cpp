#include "platform/hand_over_gate.h"

#include <unistd.h>

#include <chrono>

namespace platform {

bool HandOverGate::Enter(const std::string& hidden) {
  std::lock_guard guard(lock_);
  if (shut_) return false;
  renaming_ = hidden;
  return true;
}

void HandOverGate::Leave() {
  {
    std::lock_guard guard(lock_);
    renaming_.clear();
  }
  left_.notify_all();
}

std::string HandOverGate::Shut(int ms) {
  std::unique_lock guard(lock_);
  shut_ = true;
  if (left_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return renaming_.empty(); })) return {};
  // Removed before the rename moves it, the rename fails; moved already, it
  // was put in place before the close is confirmed.
  unlink(renaming_.c_str());
  return renaming_;
}

bool HandOverGate::Shut() const {
  std::lock_guard guard(lock_);
  return shut_;
}

}  // namespace platform
