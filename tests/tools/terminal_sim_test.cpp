// The simulator stands in for real terminals in every link test, so its own
// answers are pinned down here.
#include "tools/terminal-sim/terminal_sim.h"

#include <gtest/gtest.h>

#include "tests/support/bytes.h"

namespace tools {
namespace {

using testing_support::Hex;
using testing_support::ToHex;

// Joins every reply from one Feed and drops any delays. The hex makes a failure readable.
std::string Replies(TerminalSimulator& sim, const std::string& bytes) {
  std::string out;
  for (const auto& reply : sim.Feed(bytes)) out += reply.bytes;
  return ToHex(out);
}

// The request's "AB" goes out as two one-byte packets. A poll gets packet 1, command 2 repeats it
// and command 1 moves on to packet 2.
TEST(TerminalSimulator, AnswersLikeATerminal) {
  TerminalSimulator sim("Com1");
  sim.AddTerminal(1).requests = {{20, "AB", 1}};
  EXPECT_EQ(Replies(sim, Hex("00 02 FD FF")), "") << "another line's terminal";
  EXPECT_EQ(Replies(sim, Hex("00 01 FE FF")), ToHex(DataFrame(1, 20, 2, 1, "A")));
  EXPECT_EQ(Replies(sim, Hex("00 01 FE 02 FD FF")), ToHex(DataFrame(1, 20, 2, 1, "A"))) << "command 2 repeats";
  EXPECT_EQ(Replies(sim, Hex("00 01 FE 01 FE FF")), ToHex(DataFrame(1, 20, 2, 2, "B")));
  // An answer packet is acknowledged with a command-only frame of type 1.
  EXPECT_EQ(Replies(sim, Hex("00 01 FE 14 EB 04 01 01 4F 4B 1E FF")), "") << "bad checksum: no acknowledgement";
  // 1D is the data sum 01+01+4F+4B = 156, mod 128, plus 1, the rule the capture decoder checks.
  // The frame above differs only in that byte and is not acknowledged.
  EXPECT_EQ(Replies(sim, Hex("00 01 FE 14 EB 04 01 01 4F 4B 1D FF")), "00 01 FE 01 FE FF");
  EXPECT_EQ(sim.Find(1)->answers.size(), 1u);
  // When nothing is left to send, the reply is the empty four-byte frame, the same bytes as the
  // poll.
  EXPECT_EQ(Replies(sim, Hex("00 01 FE FF")), "00 01 FE FF") << "nothing more to send";
}

// Terminal 3 is given a download notice (command 0x23) and then broadcast records for table 3,
// record 1 of 1. The first record's checksum 06 is wrong, so it is dropped. With 48 (sum 71 + 1),
// the record is stored and confirmed once, at the next poll. Terminal 4 never got the notice, so
// it confirms nothing.
TEST(TerminalSimulator, ConfirmsDownloadRecordsAndEchoesTestFrames) {
  TerminalSimulator sim("Com1");
  sim.AddTerminal(3);
  sim.AddTerminal(4).damageTestEcho = true;
  EXPECT_EQ(Replies(sim, Hex("00 03 FC 23 DC FF")), "00 03 FC 01 FE FF") << "download notice";
  EXPECT_EQ(Replies(sim, Hex("00 FE 01 04 FB 05 02 01 02 01 41 06 FF")), "");
  EXPECT_EQ(Replies(sim, Hex("00 03 FC FF")), "00 03 FC FF") << "a damaged record is not confirmed";
  std::string record = Hex("00 FE 01 04 FB 05 02 01 02 01 41 48 FF");
  EXPECT_EQ(Replies(sim, record), "") << "a broadcast is never answered at once";
  EXPECT_EQ(Replies(sim, Hex("00 03 FC FF")), "00 03 FC 01 FE FF") << "the poll after a record confirms it";
  EXPECT_EQ(Replies(sim, Hex("00 03 FC FF")), "00 03 FC FF");
  EXPECT_EQ(sim.Find(3)->tables[3].records, std::vector<std::string>{"A"});
  EXPECT_EQ(Replies(sim, Hex("00 04 FB FF")), "00 04 FB FF") << "terminal 4 never had the notice";

  // A test frame comes back unchanged, except from terminal 4, whose damageTestEcho alters the
  // echo.
  std::string test = Hex("00 03 FC 55 AA 04 01 01 02 03 08 FF");
  EXPECT_EQ(Replies(sim, test), ToHex(test));
  std::string test4 = Hex("00 04 FB 55 AA 0C 01 01 02 03 04 05 06 07 08 09 0A 0B 2F FF");
  EXPECT_NE(Replies(sim, test4), ToHex(test4));
}

// The faults are applied to successive replies as the test shows: reply 1 is dropped, reply 2 is
// altered, and reply 3 is sent with delayMs 40.
TEST(TerminalSimulator, AppliesFaultsToTheChosenReply) {
  TerminalSimulator sim("Com1");
  auto& t = sim.AddTerminal(1);
  t.faults = {{1, FaultKind::Drop, 0}, {2, FaultKind::Corrupt, 0}, {3, FaultKind::Delay, 40}};
  EXPECT_TRUE(sim.Feed(Hex("00 01 FE FF")).empty());
  auto corrupt = sim.Feed(Hex("00 01 FE FF"));
  ASSERT_EQ(corrupt.size(), 1u);
  EXPECT_NE(ToHex(corrupt[0].bytes), "00 01 FE FF");
  auto late = sim.Feed(Hex("00 01 FE FF"));
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].delayMs, 40);
}

}  // namespace
}  // namespace tools
