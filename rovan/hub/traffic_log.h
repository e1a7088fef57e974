#pragma once
// The traffic log's lines, handed from the link thread to the window without
// making the link wait: the link adds a line, the window takes all waiting
// lines at once. Nothing is collected while the log is hidden.
#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace rovan {

// The log is emptied when it already holds more lines than this.
inline constexpr int kTrafficLogLimit = 700;

// Every byte as two upper-case hex digits, a blank, the label ("000CF3 Tx").
std::string TrafficLine(const std::string& bytes, const std::string& label);

// A log holding `held` lines takes one more: true when it must be emptied
// first.
inline bool MustEmptyTrafficLog(int held) { return held > kTrafficLogLimit; }

class TrafficLogFeed {
 public:
  // Main thread: the log became visible or hidden.
  void SetCollecting(bool collecting);
  bool Collecting() const { return collecting_; }

  // Link thread. True when the window is to be asked to take the lines: no
  // request is outstanding yet. A window that falls behind keeps only the
  // newest lines, as many as the log would show anyway.
  bool Add(std::string line);
  // Main thread: every waiting line, oldest first; the next Add asks again.
  std::vector<std::string> TakeAll();
  size_t Dropped() const { return dropped_; }

 private:
  std::atomic<bool> collecting_{false};
  std::mutex lock_;
  std::deque<std::string> lines_;
  bool takePending_ = false;
  size_t dropped_ = 0;
};

}  // namespace rovan
