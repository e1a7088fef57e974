/*
 * Turns two readings of a terminal's counters into display text: the answer rate over the polls
 * between them, the total time-outs, and seconds since last heard. Its state is Silent before it
 * is Weak.
 */
#include "rovan/hub/health_columns.h"

namespace rovan {

namespace {
// Below this share of answered polls a terminal is weak (a radio at its
// edge, or a flat battery).
constexpr uint64_t kWeakPercent = 80;
}  // namespace

HealthShown ShowHealth(const HealthSample& before, const HealthSample& now, int64_t nowUnixMs, bool lineAlive,
                       int64_t watchedSinceUnixMs) {
  HealthShown shown;
  uint64_t polls = now.polls - before.polls;
  uint64_t answers = now.answers - before.answers;
  // Answers above polls clamp to 100; 45 answers of 50 polls give 90, and 39 of 50 give 78, which
  // is below kWeakPercent.
  uint64_t percent = polls > 0 ? (answers >= polls ? 100 : answers * 100 / polls) : 100;
  shown.answerRate = polls > 0 ? std::to_string(percent) + "%" : "—";
  shown.timeouts = std::to_string(now.timeouts);
  // A terminal never heard is timed from when watching began.
  int64_t quietSince = now.lastHeardUnixMs > 0 ? now.lastHeardUnixMs : watchedSinceUnixMs;
  if (now.lastHeardUnixMs > 0) {
    int64_t seconds = (nowUnixMs - now.lastHeardUnixMs) / 1000;
    shown.lastHeard = std::to_string(seconds < 0 ? 0 : seconds) + " 秒前";
  } else {
    shown.lastHeard = "从未";
  }
  if (lineAlive && nowUnixMs - quietSince > kSilentLimitMs) {
    shown.state = HealthState::Silent;
  } else if (polls > 0 && percent < kWeakPercent) {
    shown.state = HealthState::Weak;
  }
  return shown;
}

}  // namespace rovan
