#pragma once
// Short messages from the broker for terminals, handed to their program one
// at a time: Rovan takes the next only once it has read the last (it removes
// DX.Txt then), so a message waits its turn here instead of replacing one
// not yet read. A message that cannot be handed over within a minute is
// given up with a reason.
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace mqtt_gateway {

struct RelayedMessage {
  std::string topic;  // where it came from, for the errors topic
  std::string program, terminal, fromCp936, textCp936;
  int64_t takenUnixMs = 0;
};

class MessageRelay {
 public:
  static constexpr int64_t kGiveUpAfterMs = 60000;
  static constexpr size_t kMostWaiting = 256;

  // `send` hands one message to its program; false while it cannot take it.
  explicit MessageRelay(std::function<bool(const RelayedMessage&)> send) : send_(std::move(send)) {}

  // False (nothing kept) when too many wait already.
  bool Take(RelayedMessage message);
  // Hands over what can go now, in order per program; returns the messages
  // given up, for the errors topic.
  std::vector<RelayedMessage> Tick(int64_t nowUnixMs);
  bool Waiting() const { return !waiting_.empty(); }

 private:
  std::function<bool(const RelayedMessage&)> send_;
  std::deque<RelayedMessage> waiting_;
};

}  // namespace mqtt_gateway
