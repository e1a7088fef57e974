/*
 * Tests for TReadThread on FakeLinkFixture, where simulated terminals answer on FakePorts under a
 * virtual clock and a recording translator and UI stand in for the host and window. They trace
 * what the link writes: polling order and timing, requests of several packets with
 * acknowledgements and repeats, answers sent as screens of four pieces, reuse of stored answers,
 * queued messages, time requests, and recovery from errors. Further tests cover sleeping when
 * idle, the test and download modes, pausing, and ThreadMessageQueue. RunFor and RunUntil drive
 * the link's cycle on virtual time, and most checks read fakes[0]->written or the counters of a
 * simulated terminal.
 */
#include "rovan/link/read_thread.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/support/bytes.h"
#include "tests/support/fake_link.h"

namespace rovan {
namespace {

using testing_support::FakeLinkFixture;
using testing_support::Hex;
using testing_support::ToHex;
using tools::FaultKind;
using tools::ScriptedRequest;

// The exact command frames the link is expected to write, used as comparison values.
std::string Poll(uint8_t t) { return CommandFrame(t, kPoll); }
std::string Ack(uint8_t t) { return CommandFrame(t, kAckPacket); }

// Builds the pieces "P1" to "P<count>" that the translator returns as an answer.
std::vector<std::string> NumberedPieces(int count) {
  std::vector<std::string> pieces;
  // Appended, not "P" + ...: GCC 12 at -O3 warns falsely (-Wrestrict) there.
  for (int i = 1; i <= count; ++i) pieces.push_back(std::string("P").append(std::to_string(i)));
  return pieces;
}

// Packet indexes (byte 8) of the answer packets a simulated terminal received.
std::vector<int> ReceivedIndexes(const tools::SimTerminal& t) {
  std::vector<int> indexes;
  // Index 7 is the eighth byte of the frame.
  for (const auto& frame : t.answerFrames) indexes.push_back(static_cast<uint8_t>(frame[7]));
  return indexes;
}

class LinkTest : public ::testing::Test, public FakeLinkFixture {};

TEST_F(LinkTest, PollsTerminalsInTurnAndWaitsTheReplyWaitForEach) {
  auto& sim = AddLine("Com1", {1, 2});
  // A silent terminal makes the link wait out the full reply time before polling the next one.
  sim.Find(2)->silent = true;
  link.StartPolling();
  ASSERT_GT(RunFor(1000), 0);

  const auto& written = fakes[0]->written;
  ASSERT_GE(written.size(), 10u);
  for (size_t i = 0; i < written.size(); ++i) {
    // The writes alternate strictly: 1, 2, 1, 2 and so on.
    EXPECT_EQ(ToHex(written[i]), ToHex(Poll(i % 2 == 0 ? 1 : 2))) << "write " << i;
  }
  const auto& at = fakes[0]->writeTimes;
  // Terminal 1 answers at once, so its wait runs from its reply; the silent
  // terminal 2 costs the reply wait from the end of the poll frame.
  EXPECT_NEAR(at[1] - at[0], 60.0, 1.0);
  EXPECT_NEAR(at[2] - at[1], 60.0 + PortPool::FrameTimeMs(4), 1.0);
}

TEST_F(LinkTest, JoinsARequestOfSeveralPacketsAndAcknowledgesAllButTheLast) {
  auto& sim = AddLine("Com1", {1});
  // Three records of 34 bytes each, one packet per record, so the link must join three packets
  // into one request.
  std::string data = std::string(34, 'a') + std::string(34, 'b') + std::string(34, 'c');
  sim.Find(1)->requests.push_back({18, data, 34});
  link.StartPolling();
  ASSERT_TRUE(RunUntil([&] { return !translator.calls.empty(); }));

  EXPECT_EQ(translator.calls[0].type, 18);
  EXPECT_EQ(translator.calls[0].request, data);
  EXPECT_EQ(translator.calls[0].recordLen, 34);
  const auto& written = fakes[0]->written;
  // The writes are the poll, two acknowledgements and the answer. The last packet is answered
  // instead of acknowledged, and the window is refreshed once.
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(written[1], Ack(1));
  EXPECT_EQ(written[2], Ack(1));
  EXPECT_EQ(ToHex(written[3]), ToHex(PacketFrame(1, 18, 1, 1, "ANSWER")));
  EXPECT_EQ(ui.refreshes, 1);
}

TEST_F(LinkTest, ARepeatedPacketAfterALostAcknowledgementIsNotJoinedTwice) {
  auto& sim = AddLine("Com1", {1});
  sim.Find(1)->requests.push_back({20, "AAAABBBB", 4});
  // Write 2 (counting from 1) is the acknowledgement of packet 1.
  fakes[0]->dropWrites = {2};  // the acknowledgement of packet 1 never arrives
  link.StartPolling();
  ASSERT_TRUE(RunUntil([&] { return !translator.calls.empty(); }));

  EXPECT_EQ(translator.calls[0].request, "AAAABBBB");
  const auto& written = fakes[0]->written;
  ASSERT_GE(written.size(), 4u);
  EXPECT_EQ(written[1], Ack(1));
  // When packet 2 does not arrive, the link asks for a repeat. The terminal then sends packet 1
  // again, which is acknowledged and not joined a second time.
  EXPECT_EQ(written[2], CommandFrame(1, kRepeatPacket));
  EXPECT_EQ(written[3], Ack(1)) << "the repeat of packet 1 is acknowledged again";
}

TEST_F(LinkTest, AStalledRequestIsAskedForTwiceThenGivenUp) {
  auto& sim = AddLine("Com1", {1, 2});
  sim.Find(1)->requests.push_back({20, "AAAABBBB", 4});
  // Replies 2, 3 and 4 are dropped: packet 2 and both answers to the link's repeat requests are
  // lost.
  for (int reply : {2, 3, 4}) sim.Find(1)->faults.push_back({reply, FaultKind::Drop, 0});
  link.StartPolling();
  ASSERT_TRUE(RunUntil([&] { return fakes[0]->written.size() >= 5; }));

  const auto& written = fakes[0]->written;
  EXPECT_EQ(written[0], Poll(1));
  EXPECT_EQ(written[1], Ack(1));
  EXPECT_EQ(written[2], CommandFrame(1, kRepeatPacket));
  EXPECT_EQ(written[3], CommandFrame(1, kRepeatPacket));
  // After two repeat requests the link gives up, polls the next terminal and discards the partial
  // request without calling the translator.
  EXPECT_EQ(written[4], Poll(2));
  EXPECT_TRUE(translator.calls.empty());
  EXPECT_TRUE(pool.ports[0].Request.empty());
}

TEST_F(LinkTest, NinePiecesGoOutAsScreensOfFourFourAndOne) {
  auto& sim = AddLine("Com1", {1});
  auto& t = *sim.Find(1);
  translator.answer = NumberedPieces(9);
  t.requests.push_back({20, "Q", 50});
  link.StartPolling();
  // Only the first screen of four pieces goes out. The rest waits while the port keeps polling.
  ASSERT_TRUE(RunUntil([&] { return t.answerFrames.size() == 4; }));
  int pollsAfterFirstScreen = t.polls;
  RunFor(500);
  EXPECT_EQ(t.answerFrames.size(), 4u) << "the rest waits until the terminal asks for it";
  EXPECT_GT(t.polls, pollsAfterFirstScreen) << "the port polls on meanwhile";

  // A type 4 request is what the test uses to ask for the next screen. The first brings pieces 5
  // to 8, and the second brings the partial screen holding piece 9.
  t.requests.push_back({4, {}, 0, true});
  ASSERT_TRUE(RunUntil([&] { return t.answerFrames.size() == 8; }));
  t.requests.push_back({4, {}, 0, true});
  ASSERT_TRUE(RunUntil([&] { return t.answerFrames.size() == 9; }));
  EXPECT_EQ(ReceivedIndexes(t), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(ToHex(t.answerFrames[8]), ToHex(PacketFrame(1, 20, 9, 9, "P9")));
  EXPECT_EQ(translator.calls.size(), 1u);
}

TEST_F(LinkTest, NextScreenAfterTheLastOne) {
  struct Case {
    int pieces;
    int nextScreenRequests;
    std::vector<int> expected;
  } cases[] = {
      {8, 2, {1, 2, 3, 4, 5, 6, 7, 8}},        // nothing more to send
      {9, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 9}},  // the partial screen again
  };
  for (const auto& c : cases) {
    FakeLinkFixture f;
    auto& t = *f.AddLine("Com1", {1}).Find(1);
    f.translator.answer = NumberedPieces(c.pieces);
    t.requests = {{20, "Q", 50}};
    for (int i = 0; i < c.nextScreenRequests; ++i) t.requests.push_back({4, {}, 0, true});
    f.link.StartPolling();
    f.RunFor(3000);
    EXPECT_EQ(ReceivedIndexes(t), c.expected) << c.pieces << " pieces";
  }
}

TEST_F(LinkTest, PreviousScreenStepsBackFromWhereTheAnswerStands) {
  struct Case {
    int nextPacket;
    int firstIndexSent;
  } cases[] = {{0, 1}, {4, 1}, {8, 1}, {9, 5}};
  for (const auto& c : cases) {
    FakeLinkFixture f;
    f.AddLine("Com1", {1});
    TDcjXx& terminal = f.pool.ports[0].Terminals[0];
    terminal.Packets = NumberedPieces(9);
    terminal.NextPacket = c.nextPacket;
    terminal.AnswerType = 20;
    // The argument 3 is passed as it stands; NextPacket and AnswerType are set directly to stand
    // for an answer already in progress.
    f.link.ContinueScreen(3);
    ASSERT_FALSE(f.fakes[0]->written.empty());
    EXPECT_EQ(static_cast<uint8_t>(f.fakes[0]->written.back()[7]), c.firstIndexSent) << "from " << c.nextPacket;
  }
}

TEST_F(LinkTest, ARequestRepeatedWithinThirtySecondsIsAnsweredFromTheStoredPieces) {
  auto& t = *AddLine("Com1", {1}).Find(1);
  t.requests = {{24, "SAME", 50}, {24, "SAME", 50}};
  link.StartPolling();
  ASSERT_TRUE(RunUntil([&] { return t.answerFrames.size() == 2; }));
  // The repeated request gets an answer but causes no second call to the host.
  EXPECT_EQ(translator.calls.size(), 1u);

  // At exactly 30 s later the stored answer no longer applies, so the reuse window is shorter than
  // 30 s.
  clock.Advance(30000);
  t.requests.push_back({24, "SAME", 50});
  ASSERT_TRUE(RunUntil([&] { return t.answerFrames.size() == 3; }));
  EXPECT_EQ(translator.calls.size(), 2u) << "after 30 s the host is asked again";
}

TEST_F(LinkTest, AnOrderIsARepeatUntilAScreenOfItsAnswerHasGoneOut) {
  auto& t = *AddLine("Com1", {1}).Find(1);
  translator.answer = NumberedPieces(6);
  t.requests = {{18, "ORDER", 50}};
  // The terminal loses piece 2 and its two repeats: the screen never completes.
  for (int reply : {3, 4, 5}) t.faults.push_back({reply, FaultKind::Drop, 0});
  link.StartPolling();
  ASSERT_TRUE(RunUntil([&] { return t.answerFrames.size() == 4 && t.polls >= 2; }));
  ASSERT_EQ(translator.calls.size(), 1u);

  // An order with no complete screen sent is answered from the stored pieces however much time has
  // passed. Once a full screen has gone out, the same order goes to the host again.
  clock.Advance(120000);  // however long ago it came
  t.requests.push_back({18, "ORDER", 50});
  ASSERT_TRUE(RunUntil([&] { return t.answerFrames.size() == 8; }));
  EXPECT_EQ(translator.calls.size(), 1u) << "answered from the stored pieces";

  t.requests.push_back({18, "ORDER", 50});
  ASSERT_TRUE(RunUntil([&] { return translator.calls.size() == 2; }));
}

TEST_F(LinkTest, WaitingMessagesAreOfferedInPlaceOfAPollAndDelivered) {
  auto& t = *AddLine("Com1", {1}).Find(1);
  std::string message = FinishFrame(Hex("00 01 FE 1C E3 01 01") + "001HELLO");
  link.StartPolling();
  // Queued after polling starts. The next poll of terminal 1 is replaced by an offer.
  pool.QueueMessage(pool.ports[0].Terminals[0], message);
  ASSERT_TRUE(RunUntil([&] { return !t.singleFrames.empty(); }));

  EXPECT_EQ(t.offers, 1);
  EXPECT_EQ(ToHex(t.singleFrames[0]), ToHex(message));
  // Once delivered, the message leaves the queue and the pending count drops to 0.
  EXPECT_EQ(pool.ports[0].Terminals[0].PendingCount, 0);
  EXPECT_TRUE(pool.ports[0].Terminals[0].MessageQueue.empty());
  ASSERT_TRUE(RunUntil([&] { return t.polls >= 2; })) << "after the delivery the terminal is polled again";
}

TEST_F(LinkTest, ARequestInAnswerToAnOfferIsServedAndTheMessageKeepsWaiting) {
  auto& t = *AddLine("Com1", {1}).Find(1);
  link.StartPolling();
  pool.QueueMessage(pool.ports[0].Terminals[0], FinishFrame(Hex("00 01 FE 1C E3 01 01") + "001HI"));
  RunUntil([&] { return t.polls >= 1; });
  // The terminal answers the offer with a request instead of accepting it. The request is served,
  // and the message stays queued with its count unchanged.
  t.requests.push_back({20, "REQ", 50});
  ASSERT_TRUE(RunUntil([&] { return !translator.calls.empty(); }));
  EXPECT_EQ(t.offers, 1);
  EXPECT_EQ(pool.ports[0].Terminals[0].PendingCount, 1);
  EXPECT_EQ(pool.ports[0].Terminals[0].MessageQueue.size(), 1u);
}

TEST_F(LinkTest, ALineWithoutTerminalsIsNeverPolled) {
  // Com1 has no terminals and Com2 has one. Only Com2 is written to.
  AddLine("Com1", {});
  AddLine("Com2", {1});
  link.StartPolling();
  RunFor(500);
  EXPECT_TRUE(fakes[0]->written.empty());
  EXPECT_FALSE(fakes[1]->written.empty());
}

TEST_F(LinkTest, ATimeRequestGetsTheTimeFrameAndLogsTheWaiterOut) {
  auto& t = *AddLine("Com1", {1}).Find(1);
  link.SetLogin(1, "0007", "Wang");
  ASSERT_EQ(pool.ports[0].Terminals[0].LoginFlag, '1');
  t.requests.push_back({kTimeType, "", 50});
  link.StartPolling();
  ASSERT_TRUE(RunUntil([&] { return !t.singleFrames.empty(); }));
  // The hotel name is placed in a 20-character field at offset 21, with 7 spaces before it and 8
  // after.
  EXPECT_EQ(t.singleFrames[0].substr(21, 20), std::string(7, ' ') + "Hotel" + std::string(8, ' '));
  // The time request also logs the waiter out, clearing the flag and the name.
  EXPECT_EQ(pool.ports[0].Terminals[0].LoginFlag, '0');
  EXPECT_EQ(pool.ports[0].Terminals[0].WaiterName, "");
  ASSERT_EQ(translator.calls.size(), 1u) << "the host still hears of it";
  EXPECT_EQ(translator.calls[0].type, kTimeType);
}

TEST_F(LinkTest, WithoutAHotelNameNothingIsSentAndTheLineGoesOn) {
  auto& t = *AddLine("Com1", {1, 2}).Find(1);
  // Without a hotel name no time frame is sent, yet polling goes on to terminal 2.
  hotelName.reset();
  t.requests.push_back({kTimeType, "", 50});
  link.StartPolling();
  ASSERT_TRUE(RunUntil([&] { return sims[0]->Find(2)->polls >= 2; }));
  EXPECT_TRUE(t.singleFrames.empty());
}

TEST_F(LinkTest, TheAcknowledgementOfASingleReplyNeverResumesAnOldAnswer) {
  auto& t = *AddLine("Com1", {1}).Find(1);
  TDcjXx& terminal = pool.ports[0].Terminals[0];
  // Leftover state from an earlier answer. The acknowledgement of the time frame must not be taken
  // as a request for its next piece.
  terminal.Packets = NumberedPieces(9);  // a screen that was cut off after piece 2
  terminal.NextPacket = 2;
  terminal.AnswerType = 20;
  t.requests.push_back({kTimeType, "", 50});
  link.StartPolling();
  ASSERT_TRUE(RunUntil([&] { return t.polls >= 2; }));
  EXPECT_EQ(t.singleFrames.size(), 1u);
  EXPECT_TRUE(t.answerFrames.empty()) << "piece 3 of the old answer must not follow the time frame";
}

TEST_F(LinkTest, AnAnswerOfMorePiecesThanACountByteHoldsIsCutAndTheCutRecorded) {
  auto& t = *AddLine("Com1", {1}).Find(1);
  translator.answer = NumberedPieces(300);
  t.requests.push_back({20, "BIG", 50});
  link.StartPolling();
  ASSERT_TRUE(RunUntil([&] { return t.answerFrames.size() == 4; }));
  // The seventh byte, index 6, holds the packet count. 300 pieces are cut to 254, and one assert
  // records the cut.
  EXPECT_EQ(static_cast<uint8_t>(t.answerFrames[0][6]), 254) << "packet count";
  EXPECT_EQ(pool.ports[0].Terminals[0].Packets.size(), 254u);
  ASSERT_EQ(ui.asserts.size(), 1u);
  EXPECT_NE(ui.asserts[0].find("cut to 254"), std::string::npos);
}

TEST_F(LinkTest, CorruptRepliesAreRetriedAndABadLineReportsItsErrorOnce) {
  auto& t = *AddLine("Com1", {1}).Find(1);
  t.requests.push_back({20, "Q", 50});
  // The first reply is corrupted. The request still reaches the translator after a retry.
  t.faults.push_back({1, FaultKind::Corrupt, 0});
  link.StartPolling();
  ASSERT_TRUE(RunUntil([&] { return !translator.calls.empty(); }));
  EXPECT_EQ(translator.calls[0].request, "Q");

  fakes[0]->failing = true;
  RunFor(2000);
  int lineErrors = 0;
  // rfind at position 0 is a prefix test. A line that keeps failing for 2 s is reported only once.
  for (const auto& entry : ui.asserts) lineErrors += entry.rfind("MultCom_Operate:Com1", 0) == 0;
  EXPECT_EQ(lineErrors, 1);
}

TEST_F(LinkTest, AnErrorInTheCycleResetsThePortsAndTheLoopGoesOn) {
  auto& t = *AddLine("Com1", {1, 2}).Find(2);
  t.requests = {{20, "ONE", 50}};
  // The first translation throws, and the second stops the link so that Execute returns.
  translator.onTranslate = [this](TReadThread& l, TDcjXx&) {
    if (translator.calls.size() == 1) throw std::runtime_error("file trouble");
    l.Terminate();
  };
  link.Execute();  // returns once terminated
  ASSERT_EQ(translator.calls.size(), 2u);
  EXPECT_EQ(translator.calls[1].request, "ONE") << "the terminal sent its unanswered request again and was served";
  ASSERT_FALSE(ui.asserts.empty());
  // The error is logged with the "U_LessThread:" prefix. After the ports are reset, terminal 2
  // sends its request again and is served.
  EXPECT_EQ(ui.asserts[0], "U_LessThread:file trouble");
}

TEST_F(LinkTest, AnIdleLinkSleepsInsteadOfSpinning) {
  struct Case {
    const char* name;
    std::vector<std::vector<int>> lines;
  } cases[] = {
      {"empty pool", {}},
      {"lines without terminals", {{}, {}}},
      {"silent terminals", {{1, 2}, {3}}},
  };
  for (const auto& c : cases) {
    FakeLinkFixture f;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      auto& sim = f.AddLine("Com" + std::to_string(i + 1), c.lines[i]);
      for (int n : c.lines[i]) sim.Find(static_cast<uint8_t>(n))->silent = true;
    }
    f.link.StartPolling();
    // Nearly all of the 10 s must be spent sleeping on the clock; a link that spins would advance
    // it very little.
    int cycles = f.RunFor(10000, 5000);
    EXPECT_GT(cycles, 0) << c.name << ": the link never let time pass";
    EXPECT_GT(f.clock.SleptMs(), 9900) << c.name;
  }
}

// Counts each mode call. The download changes ReplyWait to 300 so the test can check that the
// setting is restored.
class RecordingModes final : public ILinkModes {
 public:
  bool RunTestPass(TReadThread&) override {
    ++testPasses;
    return true;
  }
  void RunDownload(TReadThread& link) override {
    ++downloads;
    link.Pool().ReplyWait = 300;
  }
  void DownloadFinished() override { ++finished; }
  int testPasses = 0, downloads = 0, finished = 0;
};

TEST_F(LinkTest, TestAndDownloadModesRunInPlaceOfPolling) {
  AddLine("Com1", {1});
  RecordingModes modes;
  link.SetModes(&modes);
  link.SetSettingReplyWait(80);
  // The mode name is matched to Com1 regardless of case when the test cycle runs.
  pool.ModePortName = "COM1";
  link.SetLinkMode(LinkModeValue::Test);
  for (int i = 0; i < 3; ++i) link.Cycle();
  EXPECT_EQ(modes.testPasses, 3);
  EXPECT_TRUE(fakes[0]->written.empty()) << "no polling meanwhile";
  EXPECT_EQ(pool.ModePort, &pool.ports[0]);

  link.SetLinkMode(LinkModeValue::Download);
  link.Cycle();
  EXPECT_EQ(modes.downloads, 1);
  EXPECT_EQ(modes.finished, 1);
  // One download cycle calls both RunDownload and DownloadFinished, then switches the mode back to
  // Normal.
  EXPECT_EQ(link.LinkMode(), LinkModeValue::Normal) << "a download ends by itself";
  EXPECT_EQ(pool.ReplyWait, 80) << "the setting is restored after the download's 300 ms";
}

TEST_F(LinkTest, APausedLinkNeitherWritesNorReadsAndResumesWhereItStopped) {
  auto& sim = AddLine("Com1", {1, 2});
  link.StartPolling();
  ASSERT_TRUE(RunUntil([&] { return sim.Find(2)->polls >= 1; }));
  link.SetPaused(true);
  size_t written = fakes[0]->written.size();
  // A reply that arrives during the pause stays in the input queue unread.
  fakes[0]->input += tools::EmptyReply(2);  // a late reply stays unread
  EXPECT_GT(RunFor(5000, 100), 0) << "the pause lets time pass instead of spinning";
  EXPECT_EQ(fakes[0]->written.size(), written);
  EXPECT_FALSE(fakes[0]->input.empty());
  link.SetPaused(false);
  // After resuming, polling writes again from where it stopped.
  EXPECT_TRUE(RunUntil([&] { return fakes[0]->written.size() > written; }));
}

TEST_F(LinkTest, MessagesOutsideAWaitAreDiscarded) {
  AddLine("Com1", {1});
  // A message posted while no wait is in progress is thrown away by the next cycle.
  link.Messages().Post({kMsgHost, 0, 1});
  link.Cycle();
  EXPECT_EQ(link.Messages().Size(), 0u);
}

TEST(ThreadMessageQueue, TakesTheFirstMessageInRangeAndTimesOutOnTheClock) {
  platform::VirtualClock clock;
  ThreadMessageQueue queue;
  queue.Post({kMsgDownloadPermission, 0, 11});
  queue.Post({kMsgHost, 0, 2});
  // Take skips the earlier download-permission message, which is outside the range, and returns
  // the host message without sleeping.
  auto taken = queue.Take(clock, 20000, kMsgHost);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->lParam, 2);
  EXPECT_EQ(clock.SleptMs(), 0);

  // With only the out-of-range message left, Take sleeps the full 20000 ms on the clock and leaves
  // that message queued.
  EXPECT_FALSE(queue.Take(clock, 20000, kMsgHost)) << "0x501 is outside the range";
  EXPECT_NEAR(clock.SleptMs(), 20000, 1);
  EXPECT_EQ(queue.Size(), 1u);
}

TEST(ThreadMessageQueue, AWaitEndsAsSoonAsAMessageIsPostedFromAnotherThread) {
  ThreadMessageQueue queue;
  // A real clock and a real thread: the message posted after about 20 ms must end the 10 s wait
  // early.
  platform::SteadyClock clock;
  std::thread poster([&] {
    clock.SleepMs(20);
    queue.Post({kMsgHost, 0, 1});
  });
  auto taken = queue.Take(clock, 10000, kMsgHost);
  poster.join();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->lParam, 1);
}

}  // namespace
}  // namespace rovan
