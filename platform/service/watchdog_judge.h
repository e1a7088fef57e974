#pragma once
// Decides, from samples of the progress stamps taken over time, which
// watched threads are stuck: busy, and with the same stamp for longer than
// the limit, not counting a wait for the operator. Plain logic on an
// injected time, so it is tested without threads or a service manager.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/service/liveness.h"

namespace platform::service {

class WatchdogJudge {
 public:
  explicit WatchdogJudge(double limitMs) : limitMs_(limitMs) {}

  // The names of the threads stuck at `nowMs`, in the order sampled.
  std::vector<std::string> Stalled(const std::vector<StampSample>& samples, double nowMs);

 private:
  struct Seen {
    uint64_t value;
    double sinceMs;  // when this value was first seen
  };
  double limitMs_;
  std::map<uint64_t, Seen> seen_;  // by stamp id
};

}  // namespace platform::service
