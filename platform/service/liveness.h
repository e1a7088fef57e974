#pragma once
// Proof of life of the program's long-running threads, for the service
// watchdog. A watched thread bumps its stamp once per cycle (one relaxed
// atomic store, no lock, no clock); the watchdog thread compares the values
// it sees over time. Stamps register themselves for the program's life, so
// a thread's owner needs no wiring beyond the bump.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace platform::service {

class ProgressStamp;

struct StampSample {
  uint64_t id;  // unique for the program's life
  std::string name;
  uint64_t value;
  // The thread waits for the operator on purpose (a warning box): however
  // long that takes, it is no stall.
  bool waitingForOperator = false;
};

class LivenessRegistry {
 public:
  static LivenessRegistry& Global() {
    static LivenessRegistry registry;
    return registry;
  }
  inline void Add(ProgressStamp* stamp);
  inline void Remove(ProgressStamp* stamp);
  inline std::vector<StampSample> Snapshot();

 private:
  std::mutex lock_;  // taken when a thread object is made or freed, and by the watchdog
  std::vector<ProgressStamp*> stamps_;
  uint64_t nextId_ = 1;
};

class ProgressStamp {
 public:
  explicit ProgressStamp(std::string name) : name_(std::move(name)) { LivenessRegistry::Global().Add(this); }
  ~ProgressStamp() { LivenessRegistry::Global().Remove(this); }
  ProgressStamp(const ProgressStamp&) = delete;
  ProgressStamp& operator=(const ProgressStamp&) = delete;

  // The watched thread, once per cycle: it is making progress. The value
  // becomes even (busy) and differs from every earlier one.
  void Bump() noexcept { value_.store((value_.load(std::memory_order_relaxed) | 1u) + 1u, std::memory_order_relaxed); }
  // The watched thread, before a wait for work that may rightly last (an
  // idle send thread): no progress meanwhile is no stall.
  void Idle() noexcept { value_.store(value_.load(std::memory_order_relaxed) | 1u, std::memory_order_relaxed); }

  // The watched thread, around a wait for the operator (see OperatorWait).
  void BeginOperatorWait() noexcept { operatorWaits_.fetch_add(1, std::memory_order_relaxed); }
  // Leaving the wait is progress: the stall limit counts from here.
  void EndOperatorWait() noexcept {
    Bump();
    operatorWaits_.fetch_sub(1, std::memory_order_release);
  }
  // Read before Value(): a wait seen ended comes with the bump that ended it.
  bool WaitingForOperator() const noexcept { return operatorWaits_.load(std::memory_order_acquire) > 0; }

  uint64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }
  static bool IsIdle(uint64_t value) { return (value & 1u) != 0; }
  const std::string& Name() const { return name_; }

 private:
  friend class LivenessRegistry;
  std::string name_;
  uint64_t id_ = 0;  // set under the registry's lock
  // Idle until the thread first bumps: a thread made but not yet started
  // is not stalled.
  std::atomic<uint64_t> value_{1};
  std::atomic<int> operatorWaits_{0};
};

// Held by a watched thread while it waits for the operator on purpose (a
// warning that returns once it is closed): the thread is exempt from the
// stall judgement for as long as the wait lasts, and judged again from the
// moment it ends.
class OperatorWait {
 public:
  explicit OperatorWait(ProgressStamp& stamp) : stamp_(stamp) { stamp_.BeginOperatorWait(); }
  ~OperatorWait() { stamp_.EndOperatorWait(); }
  OperatorWait(const OperatorWait&) = delete;
  OperatorWait& operator=(const OperatorWait&) = delete;

 private:
  ProgressStamp& stamp_;
};

void LivenessRegistry::Add(ProgressStamp* stamp) {
  std::lock_guard guard(lock_);
  stamp->id_ = nextId_++;
  stamps_.push_back(stamp);
}

void LivenessRegistry::Remove(ProgressStamp* stamp) {
  std::lock_guard guard(lock_);
  stamps_.erase(std::remove(stamps_.begin(), stamps_.end(), stamp), stamps_.end());
}

std::vector<StampSample> LivenessRegistry::Snapshot() {
  std::lock_guard guard(lock_);
  std::vector<StampSample> samples;
  samples.reserve(stamps_.size());
  for (const ProgressStamp* stamp : stamps_) {
    bool waiting = stamp->WaitingForOperator();
    samples.push_back({stamp->id_, stamp->name_, stamp->Value(), waiting});
  }
  return samples;
}

}  // namespace platform::service
