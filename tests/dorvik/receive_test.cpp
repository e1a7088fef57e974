/*
 * Feeds station bytes to the receiver TRcvThread, one at a time or through the InputRing. It
 * checks what the receiver makes of them: the fields it sets in StationState, the requests it
 * hands to the sink, the jobs it posts and the calls it makes on the recording UI. Frames are
 * built with DataFrame from a lead byte, an address, a packet number, a more-follows flag, a
 * four-character code and content. The first content byte names the terminal. Packets of one
 * message are joined before any action, and the join file set in the fixture is where resend
 * reports read their lines.
 */
#include <gtest/gtest.h>

#include <functional>

#include "dorvik/station/rcv_thread.h"
#include "dorvik/station/station_frames.h"
#include "platform/cp936.h"
#include "platform/exchange_files.h"
#include "tests/support/bytes.h"
#include "tests/support/temp_folder.h"

namespace dorvik {
namespace {

using testing_support::Hex;
using testing_support::ToHex;

class RecordingStationUi final : public IStationUi {
 public:
  void ShowState(std::string_view text) override { states.emplace_back(text); }
  void AddStationInfo(const std::string& line) override { stationInfo.push_back(line); }
  void SetRollCallTimer(bool enabled) override { timer.push_back(enabled); }
  void ShowStationLostWarning() override {
    ++warnings;
    // duringWarning runs while the warning is still open, so a test can look at the receiver
    // before ShowStationLostWarning returns.
    if (duringWarning) duringWarning();
  }
  std::function<void()> duringWarning;  // while the operator has not closed it
  std::vector<std::string> states, stationInfo;
  std::vector<bool> timer;
  int warnings = 0;
};

// One object serves as both the request sink and the job poster, so requests and jobs are recorded
// side by side.
class RecordingSink final : public IRequestSink, public IJobPoster {
 public:
  void WriteRequest(const std::string& code, std::string_view data) override { requests.push_back({code, std::string(data)}); }
  void PostJob(int job, int terminal) override { jobs.push_back({job, terminal}); }
  std::vector<std::pair<std::string, std::string>> requests;
  std::vector<std::pair<int, int>> jobs;
};

// A station frame as the base station sends it.
std::string StationFrame(uint8_t lead, uint8_t address, uint8_t packet, bool more, const std::string& code,
                         const std::string& content) {
  return DataFrame(lead, address, packet, more, code, content);
}

class ReceiveTest : public ::testing::Test {
 protected:
  // The receiver is declared last because it takes references to every member above it; the trace
  // callback appends to traces.
  ReceiveTest() : receiver(clock, ring, state, ui, sink, [this](const std::string& t) { traces.push_back(t); }) {
    receiver.SetJobPoster(&sink);
    receiver.SetJoinFile(folder.Path(), "join.txt");
  }
  void Feed(const std::string& bytes) {
    for (char c : bytes) receiver.Feed(static_cast<uint8_t>(c));
  }
  platform::VirtualClock clock;
  InputRing ring;
  StationState state;
  RecordingStationUi ui;
  RecordingSink sink;
  testing_support::TempFolder folder;
  std::vector<std::string> traces;
  TRcvThread receiver;
};

TEST_F(ReceiveTest, ADamagedTestPacketCompletesAndSetsTheLeadByte) {
  state.testResult = 1;
  // The frame ends after "ZZZ", short of what the test packet needs. The result still drops to 0,
  // the lead byte 0xC5 is kept, and the receiver is free again. A complete frame with 53 letters Z
  // then sets the result back to 1.
  Feed(Hex("00 00 00 C5 02 0B FF 01 00") + "TXCS" + "\x07" + "ZZZ");
  EXPECT_EQ(state.testResult, 0);
  EXPECT_EQ(state.leadByte, 0xC5);
  EXPECT_EQ(receiver.State(), ReceiveState::Free);
  Feed(StationFrame(0xC1, 0xFF, 1, false, "TXCS", "\x07" + std::string(53, 'Z')));
  EXPECT_EQ(state.testResult, 1) << "exactly 53 letters Z";
}

TEST_F(ReceiveTest, PacketsOfOneMessageAreJoinedBeforeTheAction) {
  // Packet 1 says more follows, so nothing is handed over until packet 2 ends the message. The
  // leading 0x07 is taken as the terminal and left out, which gives "00700" followed by "1201004".
  Feed(StationFrame(0xC1, 0xFF, 1, true, "KT  ", "\x07" "007" "00"));
  EXPECT_TRUE(sink.requests.empty());
  Feed(StationFrame(0xC1, 0xFF, 2, false, "KT  ", "1201004"));
  ASSERT_EQ(sink.requests.size(), 1u);
  EXPECT_EQ(sink.requests[0].first, "KT  ");
  EXPECT_EQ(sink.requests[0].second, "00700" "1201004") << "the terminal byte is not request data";
  EXPECT_EQ(std::string(receiver.ContentArea(), 8), std::string(8, ' ')) << "blanked after a request";
}

TEST_F(ReceiveTest, WhatDoesNotBelongIsDiscarded) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"packet 3 after packet 1",
       StationFrame(0xC1, 0xFF, 1, true, "KT  ", "\x07" "007") + StationFrame(0xC1, 0xFF, 3, false, "KT  ", "x")},
      {"another code continues", StationFrame(0xC1, 0xFF, 1, true, "KT  ", "\x07" "007") + StationFrame(0xC1, 0xFF, 2, false, "CT  ", "x")},
      {"CRC code", StationFrame(0xC1, 0xFF, 1, false, "CRC ", "\x07" "007")},
      {"not for Dorvik", StationFrame(0xC1, 0x05, 1, false, "KT  ", "\x07" "007")},
      {"length byte 01", Hex("00 00 00 C1 01 0B FF 01 00") + "KT  " + "\x07" "007"},
      {"three zeros mid-frame", StationFrame(0xC1, 0xFF, 1, false, "KT  ", "\x07" "007").substr(0, 12) + Hex("00 00 00")},
  };
  for (const auto& c : cases) {
    sink.requests.clear();
    // Each discarded input is followed by a well-formed ZDCX message, and that message must still
    // produce exactly one request, so no case leaves the receiver stuck.
    Feed(c.bytes);
    EXPECT_TRUE(sink.requests.empty()) << c.name;
    Feed(StationFrame(0xC1, 0xFF, 1, false, "ZDCX", "\x07" "007" "0012"));
    EXPECT_EQ(sink.requests.size(), 1u) << c.name << ": the next message is received as usual";
  }
}

TEST_F(ReceiveTest, TimeQueriesAreAnsweredWhateverTheirAddress) {
  receiver.SetLocalTimeSource([] {
    std::tm t{};
    // The std::tm fields count years from 1900 and months from 0. The reply holds the year within
    // the century (126 gives 26, 0x1A), month+1 (11 gives 12, 0x0C), the day, the hour, the minute
    // and the second as single bytes.
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 12;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 3;
    return t;
  });
  Feed(StationFrame(0xC1, 0x01, 1, false, "SJCX", ""));
  EXPECT_EQ(ToHex(state.TimeReply()), "1A 0C 0C 09 05 03");
  ASSERT_EQ(sink.jobs.size(), 1u);
  EXPECT_EQ(sink.jobs[0], (std::pair<int, int>{kJobTimeReply, 0})) << "nobody has spoken yet";
  // After a request the content area is blank, yet the reply goes to the
  // terminal that spoke last, not to "terminal 32".
  Feed(StationFrame(0xC1, 0xFF, 1, false, "ZDCX", "\x09" "009" "0012"));
  // The ZDCX from terminal 9 makes it the last terminal to speak, so this second time query is
  // posted with terminal 9.
  Feed(StationFrame(0xC1, 0xFF, 1, false, "SJCX", ""));
  ASSERT_EQ(sink.jobs.size(), 2u);
  EXPECT_EQ(sink.jobs[1], (std::pair<int, int>{kJobTimeReply, 9}));
}

TEST_F(ReceiveTest, TheStationLostWarningShowsOnceUntilRearmed) {
  Feed(StationFrame(0xC1, 0xFF, 1, false, "RRRR", ""));
  Feed(StationFrame(0xC1, 0xFF, 1, false, "RRRR", ""));
  EXPECT_EQ(ui.warnings, 1);
  // lostWarningShown re-arms the warning: while it is set, further RRRR frames show nothing more.
  state.lostWarningShown = false;  // a configuration succeeded
  Feed(StationFrame(0xC1, 0xFF, 1, false, "RRRR", ""));
  EXPECT_EQ(ui.warnings, 2);
}

// The warning holds the receive thread until the operator closes it: for the
// service watchdog that is a wait for the operator, not a stall, and once
// closed the thread is judged again from then on.
TEST_F(ReceiveTest, TheStationLostWarningIsAWaitForTheOperatorNotAStall) {
  // Progress is bumped before its value is noted, so a changed value afterwards can only come from
  // the end of the warning.
  receiver.progress.Bump();
  uint64_t before = receiver.progress.Value();
  bool waitingMeanwhile = false;
  ui.duringWarning = [&] { waitingMeanwhile = receiver.progress.WaitingForOperator(); };
  Feed(StationFrame(0xC1, 0xFF, 1, false, "RRRR", ""));
  ASSERT_EQ(ui.warnings, 1);
  EXPECT_TRUE(waitingMeanwhile);
  EXPECT_FALSE(receiver.progress.WaitingForOperator()) << "judged again once the warning is closed";
  EXPECT_NE(receiver.progress.Value(), before) << "the stall limit counts from the warning's end";
}

TEST_F(ReceiveTest, StationReportsBecomeStationInformationLines) {
  Feed(StationFrame(0xC1, 0xFF, 1, false, "DQPZ", Hex("50 8A C3 F6")));
  ASSERT_EQ(ui.stationInfo.size(), 1u);
  // The expected information line is built in CP936, the encoding the receiver hands to the UI.
  EXPECT_EQ(ui.stationInfo[0], "3 " + platform::Utf8ToCp936("号基站 ") + "5 " + platform::Utf8ToCp936("信道"));
}

TEST_F(ReceiveTest, DownloadReportsChangeTheLists) {
  // Terminal 4 is pending twice. One XZWC for terminal 4 removes both entries and leaves {7}, and
  // the roll-call timer is stopped and then started again.
  state.download.SetPending({4, 7, 4});
  state.download.rollCall = true;
  Feed(StationFrame(0xC1, 0xFF, 1, false, "XZWC", "\x04"));
  EXPECT_EQ(state.download.Pending(), std::vector<int>{7});
  EXPECT_EQ(ui.timer, (std::vector<bool>{false, true}));

  platform::WriteLines(folder.Path(), "join.txt", {"line0", "line1", "line2", "line3"});
  // Entries: from line 1, 2 records; from line 3, 256 records (count byte 0).
  Feed(StationFrame(0xC1, 0xFF, 1, false, "XZCC", "\x07" "00001" "\x02" "00003" + std::string(1, '\0')));
  auto resend = state.download.Resend();
  ASSERT_EQ(resend.size(), 3u) << "entries past the end of the join file are skipped";
  EXPECT_EQ(resend[0].line, "line1");
  EXPECT_EQ(resend[0].recordNumber, 2);
  EXPECT_EQ(resend[2].line, "line3");
  ASSERT_EQ(sink.jobs.size(), 1u);
  EXPECT_EQ(sink.jobs[0], (std::pair<int, int>{kJobResend, 7}));
  EXPECT_FALSE(traces.empty());
}

TEST_F(ReceiveTest, AFullResendListTakesNoMore) {
  std::vector<std::string> lines(600, "record");
  platform::WriteLines(folder.Path(), "join.txt", lines);
  // The three entries ask for more records than the resend list holds: it stops at kResendListSize
  // and the trace reports that it is full.
  std::string entries = "00000" + std::string(1, '\0') + "00256" + std::string(1, '\0') + "00512" + std::string(1, 'X');
  Feed(StationFrame(0xC1, 0xFF, 1, false, "XZCC", "\x07" + entries));
  EXPECT_EQ(state.download.Resend().size(), kResendListSize);
  bool said = false;
  for (const auto& t : traces) said |= t.find("resend list full") != std::string::npos;
  EXPECT_TRUE(said);
}

TEST_F(ReceiveTest, AStreamThatNeverCompletesAMessageCannotOverrunTheContentArea) {
  // Discarded frames that say more follows keep adding to the count, and
  // only a new message starts it again: 500 of 248 bytes pass the area.
  std::string chunk(248, 'q');
  // These frames, addressed 0x05, are discarded, but their more-follows flag keeps adding to the
  // content count: 500 × 248 = 124000 bytes. The trace names the content area, and the well-formed
  // message that follows is still received whole.
  for (int i = 0; i < 500; ++i) Feed(StationFrame(0xC1, 0x05, 1, true, "KT  ", chunk));
  EXPECT_TRUE(sink.requests.empty());
  bool said = false;
  for (const auto& t : traces) said |= t.find("content area") != std::string::npos;
  EXPECT_TRUE(said);
  Feed(StationFrame(0xC1, 0xFF, 1, false, "ZDCX", "\x07" "007" "0012"));
  ASSERT_EQ(sink.requests.size(), 1u) << "the next message is received as usual";
  EXPECT_EQ(sink.requests[0].second, "0070012");
}

TEST_F(ReceiveTest, InConfigurationModeChunksAreCheckedForTheAcknowledgement) {
  state.configMode = true;
  struct Case {
    std::string entry;
    int flag;
  } cases[] = {{Hex("FF AA 55 32 CD 00"), 1}, {Hex("FF AA 55"), 0}, {Hex("FF AA 55 32 CC"), 0}};
  for (const auto& c : cases) {
    ring.Push(c.entry);
    receiver.DrainRing();
    EXPECT_EQ(state.ackFlag, c.flag) << ToHex(c.entry);
  }
}

TEST_F(ReceiveTest, TheRingIndicesAreReducedWithoutLosingOrRepeatingAnEntry) {
  // The indices start two below the reduction threshold, so pushing one message crosses it.
  // Afterwards both indices are equal and below kRingEntries, and a second message is still read
  // once, so nothing was lost or repeated.
  ring.SetIndicesForTest(kIndexReduceAbove - 2);
  std::string message = StationFrame(0xC1, 0xFF, 1, false, "ZDCX", "\x07" "007" "0012");
  for (char c : message) ASSERT_TRUE(ring.Push(std::string(1, c)));
  receiver.DrainRing();
  EXPECT_EQ(sink.requests.size(), 1u);
  EXPECT_LT(ring.ReadIndex(), kRingEntries);
  EXPECT_EQ(ring.ReadIndex(), ring.WriteIndex());
  // Handling a request sets the receiver's hold to kReceiveHoldOffMs.
  EXPECT_EQ(receiver.holdOff, kReceiveHoldOffMs);
  for (char c : message) ASSERT_TRUE(ring.Push(std::string(1, c)));
  receiver.DrainRing();
  EXPECT_EQ(sink.requests.size(), 2u);
}

TEST(InputRing, AFullRingRefusesInsteadOfBlocking) {
  InputRing ring;
  // kRingEntries pushes fill the ring. The next Push returns false at once instead of waiting, and
  // one Pop frees a place for it.
  for (int i = 0; i < kRingEntries; ++i) ASSERT_TRUE(ring.Push("x"));
  EXPECT_TRUE(ring.Full());
  EXPECT_FALSE(ring.Push("y"));
  std::string entry;
  ASSERT_TRUE(ring.Pop(entry));
  EXPECT_TRUE(ring.Push("y"));
}

}  // namespace
}  // namespace dorvik
