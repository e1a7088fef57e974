#pragma once
// What the monitoring list's details view shows of a terminal's link
// health: its answer rate since the last look, its time-outs, when it was
// last heard, and whether it stands out as failing.
#include <cstdint>
#include <string>

namespace rovan {

// Inline constexpr so that the page and its tests agree.
inline constexpr int64_t kSilentLimitMs = 60000;

// One reading of a terminal's counters.
struct HealthSample {
  uint64_t polls = 0;
  uint64_t answers = 0;
  uint64_t timeouts = 0;
  int64_t lastHeardUnixMs = 0;  // 0: never
};

enum class HealthState { Good, Weak, Silent };

struct HealthShown {
  std::string answerRate;  // "97%", or "—" when it was not polled since
  std::string timeouts;
  std::string lastHeard;  // "3 秒前", "从未"
  HealthState state = HealthState::Good;
};

// `lineAlive`: another terminal of the same line was heard within the
// silent limit, so a silence here is the terminal's, not the line's.
// `watchedSinceUnixMs`: when the program began polling (a terminal never
// heard counts as silent only once the limit has passed since then).
HealthShown ShowHealth(const HealthSample& before, const HealthSample& now, int64_t nowUnixMs, bool lineAlive,
                       int64_t watchedSinceUnixMs);

}  // namespace rovan
