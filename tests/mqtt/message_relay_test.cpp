// Short messages for terminals wait their turn for a program that has not
// read the last one yet, in order, without holding up the other program.
#include "mqtt-gateway/message_relay.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace mqtt_gateway {
namespace {

// The relay's hand-off callback refuses a message by returning false; the takes map switches
// refusal per program, so the test can hold one program back while the other keeps reading.
TEST(MessageRelay, AProgramThatHasNotReadTheLastMessageGetsTheNextInOrderLaterAndTheOtherProgramIsNotHeldUp) {
  std::map<std::string, bool> takes{{"rovan", false}, {"dorvik", true}};
  std::vector<std::string> handed;
  // Each message the callback accepts is recorded as "program:text", so the vector shows both what
  // got through and in which order.
  MessageRelay relay([&](const RelayedMessage& m) {
    if (!takes[m.program]) return false;
    handed.push_back(m.program + ":" + m.textCp936);
    return true;
  });
  ASSERT_TRUE(relay.Take({"t", "rovan", "001", "000", "first", 0}));
  ASSERT_TRUE(relay.Take({"t", "dorvik", "007", "000", "other", 0}));
  ASSERT_TRUE(relay.Take({"t", "rovan", "001", "000", "second", 0}));

  // rovan refuses "first", so "second" stays queued behind it, while dorvik's message still goes
  // out; the empty result means no message was given up on this tick.
  EXPECT_TRUE(relay.Tick(1000).empty());
  EXPECT_EQ(handed, std::vector<std::string>{"dorvik:other"});
  EXPECT_TRUE(relay.Waiting());
  // Once rovan accepts, the next tick hands over both of its waiting messages, oldest first, and
  // the queue empties.
  takes["rovan"] = true;
  EXPECT_TRUE(relay.Tick(2000).empty());
  EXPECT_EQ(handed, (std::vector<std::string>{"dorvik:other", "rovan:first", "rovan:second"}));
  EXPECT_FALSE(relay.Waiting());
}

TEST(MessageRelay, AMessageNotTakenWithinAMinuteIsGivenUpAndTheWaitingListHasALimit) {
  MessageRelay relay([](const RelayedMessage&) { return false; });
  ASSERT_TRUE(relay.Take({"a/message", "rovan", "001", "000", "x", 1000}));
  // A message taken at 1000 ms is kept through 1000 + kGiveUpAfterMs - 1 and returned on the tick
  // at exactly 1000 + kGiveUpAfterMs, topic intact, so the caller can report what was dropped.
  EXPECT_TRUE(relay.Tick(1000 + MessageRelay::kGiveUpAfterMs - 1).empty());
  auto givenUp = relay.Tick(1000 + MessageRelay::kGiveUpAfterMs);
  ASSERT_EQ(givenUp.size(), 1u);
  EXPECT_EQ(givenUp[0].topic, "a/message");
  EXPECT_FALSE(relay.Waiting());

  // The queue fills to exactly kMostWaiting messages; one more is refused by Take returning false.
  for (size_t i = 0; i < MessageRelay::kMostWaiting; ++i) ASSERT_TRUE(relay.Take({"t", "rovan", "001", "000", "x", 0}));
  EXPECT_FALSE(relay.Take({"t", "rovan", "001", "000", "one too many", 0}));
}

}  // namespace
}  // namespace mqtt_gateway
