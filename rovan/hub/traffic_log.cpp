/*
 * Formats link bytes as hex log lines and passes them from the link thread to the window through a
 * bounded, locked queue. Add appends a line and reports whether the window must be asked to take
 * lines; TakeAll empties the queue and rearms that request. SetCollecting(false) discards whatever
 * is waiting.
 */
#include "rovan/hub/traffic_log.h"

namespace rovan {

std::string TrafficLine(const std::string& bytes, const std::string& label) {
  static const char* digits = "0123456789ABCDEF";
  std::string line;
  line.reserve(bytes.size() * 2 + 1 + label.size());
  for (unsigned char c : bytes) {
    // High nibble first: byte 0x0C gives "0C".
    line += digits[c >> 4];
    line += digits[c & 15];
  }
  line += ' ';
  line += label;
  return line;
}

void TrafficLogFeed::SetCollecting(bool collecting) {
  collecting_ = collecting;
  if (!collecting) {
    std::lock_guard guard(lock_);
    lines_.clear();
  }
}

bool TrafficLogFeed::Add(std::string line) {
  if (!collecting_) return false;
  std::lock_guard guard(lock_);
  lines_.push_back(std::move(line));
  // At most kTrafficLogLimit + 1 lines (701) are kept; the oldest go first and are counted in
  // dropped_.
  while (lines_.size() > static_cast<size_t>(kTrafficLogLimit) + 1) {
    lines_.pop_front();
    ++dropped_;
  }
  // takePending_ stays set until TakeAll runs, so many Adds before the window acts post only one
  // request.
  if (takePending_) return false;
  takePending_ = true;
  return true;
}

std::vector<std::string> TrafficLogFeed::TakeAll() {
  std::lock_guard guard(lock_);
  std::vector<std::string> taken(std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end()));
  lines_.clear();
  takePending_ = false;
  return taken;
}

}  // namespace rovan
