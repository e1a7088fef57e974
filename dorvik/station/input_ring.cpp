/*
 * A bounded queue of byte chunks under one lock. Push and Pop move the write and read indices, and
 * Push, Pop and Wake notify changed_. That notification wakes WaitForInput and WaitForRoom, and
 * Wake lets either waiter return early.
 */
#include "dorvik/station/input_ring.h"

#include <chrono>

namespace dorvik {

bool InputRing::Push(std::string_view bytes) {
  {
    std::lock_guard guard(lock_);
    if (write_ - read_ >= kRingEntries || write_ - read_ < 0) return false;
    slots_[write_ % kRingEntries].assign(bytes);
    ++write_;
  }
  changed_.notify_all();
  return true;
}

bool InputRing::Pop(std::string& bytes) {
  {
    std::lock_guard guard(lock_);
    if (read_ >= write_) return false;
    // Swapping hands the bytes over without a copy and leaves the slot empty for reuse.
    bytes.swap(slots_[read_ % kRingEntries]);
    slots_[read_ % kRingEntries].clear();
    ++read_;
  }
  changed_.notify_all();
  return true;
}

void InputRing::WaitForInput(int ms) {
  std::unique_lock guard(lock_);
  changed_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return read_ < write_ || woken_; });
  // The wake flag is cleared on every return, whether the wait was woken or not.
  woken_ = false;
}

void InputRing::WaitForRoom(int ms) {
  std::unique_lock guard(lock_);
  changed_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return write_ - read_ < kRingEntries || woken_; });
  woken_ = false;
}

void InputRing::Wake() {
  {
    std::lock_guard guard(lock_);
    woken_ = true;
  }
  changed_.notify_all();
}

void InputRing::ReduceIndices() {
  std::lock_guard guard(lock_);
  if (read_ <= kIndexReduceAbove) return;
  // A read index of 0x40000401 and a write index of 0x40000405 become 1 and 5: both drop by
  // 0x40000400, a multiple of 1024.
  int32_t reduced = read_ % kRingEntries;
  write_ -= read_ - reduced;
  read_ = reduced;
}

bool InputRing::Full() {
  std::lock_guard guard(lock_);
  return write_ - read_ >= kRingEntries;
}

int32_t InputRing::ReadIndex() {
  std::lock_guard guard(lock_);
  return read_;
}

int32_t InputRing::WriteIndex() {
  std::lock_guard guard(lock_);
  return write_;
}

void InputRing::SetIndicesForTest(int32_t index) {
  std::lock_guard guard(lock_);
  read_ = write_ = index;
}

}  // namespace dorvik
