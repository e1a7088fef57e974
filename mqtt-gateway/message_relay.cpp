/*
 * Queues terminal messages and hands them to their program through send_ on each Tick. Each
 * program's messages keep their arrival order, and messages that have waited too long are given
 * up.
 */
#include "mqtt-gateway/message_relay.h"

#include <set>

namespace mqtt_gateway {

bool MessageRelay::Take(RelayedMessage message) {
  if (waiting_.size() >= kMostWaiting) return false;
  waiting_.push_back(std::move(message));
  return true;
}

std::vector<RelayedMessage> MessageRelay::Tick(int64_t nowUnixMs) {
  std::vector<RelayedMessage> givenUp;
  std::set<std::string> blocked;  // a program that refused keeps the rest of its messages back
  for (auto at = waiting_.begin(); at != waiting_.end();) {
    // A refused message blocks its program only while it is young. One past kGiveUpAfterMs is
    // given up instead and does not block its program, so the next message of that program is
    // still tried.
    if (blocked.count(at->program) == 0 && send_(*at)) {
      at = waiting_.erase(at);
    } else if (nowUnixMs - at->takenUnixMs >= kGiveUpAfterMs) {
      givenUp.push_back(std::move(*at));
      at = waiting_.erase(at);
    } else {
      blocked.insert(at->program);
      ++at;
    }
  }
  return givenUp;
}

}  // namespace mqtt_gateway
