#include "platform/service/watchdog_judge.h"

#include <set>

namespace platform::service {

std::vector<std::string> WatchdogJudge::Stalled(const std::vector<StampSample>& samples, double nowMs) {
  std::vector<std::string> stalled;
  std::set<uint64_t> present;
  for (const StampSample& sample : samples) {
    present.insert(sample.id);
    auto [it, fresh] = seen_.try_emplace(sample.id, Seen{sample.value, nowMs});
    // A thread waiting for the operator is judged again from the wait's end.
    if (sample.waitingForOperator || (!fresh && it->second.value != sample.value)) it->second = Seen{sample.value, nowMs};
    if (!ProgressStamp::IsIdle(sample.value) && nowMs - it->second.sinceMs > limitMs_) stalled.push_back(sample.name);
  }
  // A thread object that is gone is forgotten.
  for (auto it = seen_.begin(); it != seen_.end();) {
    it = present.count(it->first) != 0 ? std::next(it) : seen_.erase(it);
  }
  return stalled;
}

}  // namespace platform::service
