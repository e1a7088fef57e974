/*
 * Tests for PortPool. They cover loading stations and terminals from two register text files,
 * opening lines through an IPortOpener and reporting failures, reading bytes and writing frames on
 * a FakePort, choosing the mode line with sending and retrying on it, and reopening lost lines
 * with back-off and latency reports. A VirtualClock drives all timing, so reply waits and reopen
 * times come out as exact numbers. A RecordingUi collects the messages, asserts, frames, intervals
 * and line states the pool reports. Each test gets a fresh folder, clock, UI and pool.
 */
#include "rovan/link/port_pool.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/exchange_files.h"
#include "rovan/link/link_health.h"
#include "tests/support/bytes.h"
#include "tests/support/fake_link.h"
#include "tests/support/temp_folder.h"

namespace rovan {
namespace {

using testing_support::FakePort;
using testing_support::Hex;
using testing_support::RecordingUi;
using testing_support::TempFolder;
using testing_support::ToHex;

class PoolTest : public ::testing::Test {
 protected:
  // Writes the named register file into the temp folder that LoadRegister reads from.
  void Write(const std::string& name, const std::vector<std::string>& lines) {
    ASSERT_TRUE(platform::WriteLines(folder.Path(), name, lines));
  }
  TempFolder folder;
  platform::VirtualClock clock;
  RecordingUi ui;
  // Declared after clock and ui, which it holds, so both are built before it.
  PortPool pool{clock, ui};
};

TEST_F(PoolTest, LoadsStationsAndTheirTerminalsFromTheRegister) {
  // Each station line is an id followed by a port name. The name's case is kept, and a blank line
  // adds no station.
  Write("基站.Txt", {"1  Com2", "2  COM3", "   "});
  // Each terminal line is a three-digit number followed by its station id. 0049 names a station
  // that is not listed and is dropped without a record, while 000 and 254 are rejected as
  // addresses and recorded.
  Write("点菜机.Txt", {"0071", "0022", "0091", "0049", "000 1", "2541"});
  ASSERT_TRUE(pool.LoadRegister(folder.Path()));
  ASSERT_EQ(pool.ports.size(), 2u);
  EXPECT_EQ(pool.ports[0].PortName, "Com2");
  EXPECT_EQ(pool.ports[1].PortName, "COM3");
  ASSERT_EQ(pool.ports[0].Terminals.size(), 2u) << "terminals of station 1, in file order";
  EXPECT_EQ(pool.ports[0].Terminals[0].Number, "007");
  EXPECT_EQ(pool.ports[0].Terminals[1].Number, "009");
  EXPECT_EQ(pool.ports[0].Terminals[0].LoginFlag, '0');
  ASSERT_EQ(pool.ports[1].Terminals.size(), 1u);
  EXPECT_EQ(pool.ports[1].Terminals[0].Number, "002");
  // "000" and "254" cannot be frame addresses: skipped and recorded.
  EXPECT_EQ(ui.asserts.size(), 2u);
}

// Station id 'a' matches the terminals marked 'A' and 'a', but not the one marked 'b'.
TEST_F(PoolTest, StationLettersMatchWhateverTheirCase) {
  Write("基站.Txt", {"a  Com1"});
  Write("点菜机.Txt", {"001A", "002a", "003b"});
  ASSERT_TRUE(pool.LoadRegister(folder.Path()));
  EXPECT_EQ(pool.ports[0].Terminals.size(), 2u);
}

TEST_F(PoolTest, AMissingRegisterFileLeavesThePoolEmpty) {
  Write("基站.Txt", {"1  Com1"});
  // The stations file alone is not enough: LoadRegister fails and no port is kept.
  EXPECT_FALSE(pool.LoadRegister(folder.Path()));
  EXPECT_TRUE(pool.ports.empty());
}

TEST_F(PoolTest, RegisterFilesAreFoundWhateverTheLetterCaseOfTheirNames) {
  Write("基站.TXT", {"1  Com1"});
  Write("点菜机.txt", {"0011"});
  ASSERT_TRUE(pool.LoadRegister(folder.Path()));
  EXPECT_EQ(pool.ports[0].Terminals.size(), 1u);
}

// Opens by name: Com1 gets a FakePort with no simulator behind it, Com2 fails to open and Com3
// fails to configure. Any other name returns an empty result.
class ScriptedOpener final : public IPortOpener {
 public:
  OpenedPort Open(const std::string& name) override {
    OpenedPort opened;
    if (name == "Com1") opened.port = std::make_unique<FakePort>(nullptr, clock);
    if (name == "Com2") opened.error = platform::SerialOpenError::CannotOpen;
    if (name == "Com3") opened.error = platform::SerialOpenError::CannotConfigure;
    return opened;
  }
  platform::VirtualClock clock;
};

TEST_F(PoolTest, LinesThatCannotBeOpenedAreReportedAndLeftWithoutAHandle) {
  for (const char* name : {"Com1", "Com2", "Com3"}) {
    pool.ports.emplace_back();
    pool.ports.back().PortName = name;
  }
  pool.OpenPorts(std::make_shared<ScriptedOpener>());
  EXPECT_TRUE(pool.ports[0].Handle);
  EXPECT_FALSE(pool.ports[1].Handle);
  EXPECT_FALSE(pool.ports[2].Handle);
  // Each failure kind gives its own message naming the port, and the two failed lines are left
  // without a Handle.
  EXPECT_EQ(ui.messages, (std::vector<std::string>{"提示:打开通信端口(Com2)错误!", "提示:通信端口(Com3)设置错误!"}));
}

TEST_F(PoolTest, ARealLineThatDoesNotExistIsReportedByItsName) {
  // COMPORT_DIR points at the empty temp folder, so the system opener finds no Com9. The variable
  // is unset again before the checks.
  setenv("COMPORT_DIR", folder.Path().c_str(), 1);
  pool.ports.emplace_back();
  pool.ports.back().PortName = "Com9";
  pool.OpenPorts(std::make_shared<SystemPortOpener>());
  unsetenv("COMPORT_DIR");
  EXPECT_FALSE(pool.ports[0].Handle);
  EXPECT_EQ(ui.messages, (std::vector<std::string>{"提示:打开通信端口(Com9)错误!"}));
}

// One line, Com1, with a FakePort. The pool owns the port, and fake is a borrowed pointer that
// stays valid while Handle holds it.
class PoolWithLine : public PoolTest {
 protected:
  PoolWithLine() {
    pool.ports.emplace_back();
    pool.ports[0].PortName = "Com1";
    auto port = std::make_unique<FakePort>(nullptr, clock);
    // The pointer is taken before the move, because afterwards port is empty.
    fake = port.get();
    pool.ports[0].Handle = std::move(port);
  }
  FakePort* fake;
};

TEST_F(PoolWithLine, AnOverfullInputQueueIsThrownAwayUnread) {
  // With 5000 bytes queued, ReadByte returns nothing and empties the queue. A small queue
  // afterwards is read normally.
  fake->input = std::string(5000, 'x');
  EXPECT_FALSE(pool.ReadByte(pool.ports[0]));
  EXPECT_TRUE(fake->input.empty());
  fake->input = "AB";
  EXPECT_EQ(pool.ReadByte(pool.ports[0]), 'A');
}

TEST_F(PoolWithLine, WritingDiscardsQueuedInputAndStartsTheReplyWaitAtTheFramesEnd) {
  fake->input = "stale";
  pool.ports[0].RxBuffer = "partial";
  std::string poll = Hex("00 01 FE FF");
  pool.WriteFrame(pool.ports[0], poll);
  EXPECT_TRUE(fake->input.empty());
  EXPECT_TRUE(pool.ports[0].RxBuffer.empty());
  EXPECT_EQ(pool.ports[0].LastSent, poll);
  // The reply wait starts where the frame ends on the wire: now plus 12.0/900*1000, about 13.33
  // ms, for this 4-byte frame.
  EXPECT_NEAR(pool.ports[0].LastActivity, clock.NowMs() + 12.0 / 900 * 1000, 1e-9);
  ASSERT_EQ(ui.frames.size(), 1u);
  // Each written frame is reported to the UI as "Tx", the port name, a colon, then the raw bytes.
  EXPECT_EQ(ui.frames[0], "TxCom1:" + poll);
}

// Matching ignores case, and the last matching line in the pool wins. A name that matches nothing
// keeps the earlier choice.
TEST_F(PoolWithLine, TheModeLineIsTheLastPoolLineOfThatNameAnyCase) {
  pool.ports.emplace_back();
  pool.ports[1].PortName = "COM1";
  pool.ModePortName = "com1";
  pool.SelectModePort();
  EXPECT_EQ(pool.ModePort, &pool.ports[1]);
  pool.ModePortName = "Com7";
  pool.SelectModePort();
  EXPECT_EQ(pool.ModePort, &pool.ports[1]) << "no match keeps the line chosen before";
}

// No line has been chosen here, so sending writes nothing, receiving returns empty, and
// SendWithRetries fails without writing.
TEST_F(PoolWithLine, AModeNameMatchingNoLineSendsNothingAndHearsNothing) {
  pool.ModePortName = "Com7";
  pool.SelectModePort();
  pool.SendModeFrame(Hex("00 01 FE FF"));
  EXPECT_TRUE(fake->written.empty());
  EXPECT_EQ(pool.ReceiveModeFrame(), "");
  EXPECT_FALSE(pool.SendWithRetries(Hex("00 01 FE 23 DC FF"), 3));
}

TEST_F(PoolWithLine, SendWithRetriesSendsAgainUntilATerminalAccepts) {
  tools::TerminalSimulator sim("Com1");
  // Terminal 1 corrupts its first reply and drops its second, so the third try is accepted and
  // exactly three frames are written.
  sim.AddTerminal(1).faults = {{1, tools::FaultKind::Corrupt, 0}, {2, tools::FaultKind::Drop, 0}};
  auto port = std::make_unique<FakePort>(&sim, clock);
  FakePort* line = port.get();
  pool.ports[0].Handle = std::move(port);
  pool.ModePortName = "Com1";
  pool.SelectModePort();
  EXPECT_TRUE(pool.SendWithRetries(CommandFrame(1, kDownloadNotice), 3));
  EXPECT_EQ(line->written.size(), 3u);

  sim.Find(1)->silent = true;
  // Once the terminal is silent, all three tries go out and then the call returns false: 3 + 3
  // gives 6 writes in all.
  EXPECT_FALSE(pool.SendWithRetries(CommandFrame(1, kDownloadNotice), 3));
  EXPECT_EQ(line->written.size(), 6u) << "three tries, then failure";
}

TEST_F(PoolWithLine, TheModeReceiverShowsTheAnswerDelayAndEmptiesTheQueueAfter) {
  pool.ModePortName = "Com1";
  pool.SelectModePort();
  pool.SendModeFrame(Hex("00 01 FE FF"));
  // The reply arrives 30 ms after the send. The interval reported is 30 minus the 13.33 ms frame
  // time, because the wait is counted from the end of the frame.
  clock.Advance(30);
  fake->input = Hex("00 01 FE FF 00 01");
  EXPECT_EQ(ToHex(pool.ReceiveModeFrame()), "00 01 FE FF");
  // The two bytes after the frame are discarded with the rest of the queue.
  EXPECT_TRUE(fake->input.empty());
  ASSERT_EQ(ui.intervals.size(), 1u);
  EXPECT_NEAR(ui.intervals[0], 30 - 12.0 / 900 * 1000, 1e-6);
}

// A line that is gone is opened again by name: after 1 s, then backing off
// to every 5 s; the loss and the return are logged and shown once each.
TEST_F(PoolTest, ALostLineIsOpenedAgainWithBackOff) {
  // Records the clock time of each open attempt and succeeds only while present is true.
  struct FlakyOpener final : IPortOpener {
    explicit FlakyOpener(platform::Clock& clock) : clock(clock) {}
    OpenedPort Open(const std::string&) override {
      tries.push_back(clock.NowMs());
      OpenedPort opened;
      if (present) {
        opened.port = std::make_unique<FakePort>(nullptr, clock);
      } else {
        opened.error = platform::SerialOpenError::CannotOpen;
      }
      return opened;
    }
    platform::Clock& clock;
    bool present = true;
    std::vector<double> tries;
  };
  auto opener = std::make_shared<FlakyOpener>(clock);
  pool.ports.emplace_back();
  pool.ports.back().PortName = "Com1";
  pool.OpenPorts(opener);
  TMComDcj& port = pool.ports[0];
  ASSERT_TRUE(port.Handle);

  opener->present = false;
  double lostAt = clock.NowMs();
  pool.LoseLine(port, "the device hung up");
  // A second loss in the same episode adds no log entry and does not restart the back-off, as the
  // two asserts and two line states at the end show.
  pool.LoseLine(port, "read failed");  // the same episode
  EXPECT_FALSE(port.Handle);
  // Steps of 100 ms for 24 s, with ReopenLostLines called after each step, so every attempt falls
  // on a 100 ms mark.
  for (int i = 0; i < 24000; i += 100) {
    clock.Advance(100);
    pool.ReopenLostLines();
  }
  std::vector<double> after;
  for (double t : opener->tries) after.push_back(t - lostAt);
  after.erase(after.begin());  // the opening at start-up
  // The gaps between attempts are 1, 2, 4, 5, 5 and 5 s: the wait doubles until it reaches the 5 s
  // cap.
  EXPECT_EQ(after, (std::vector<double>{1000, 3000, 7000, 12000, 17000, 22000}));
  EXPECT_EQ(pool.NextReopenAt() - lostAt, 27000);

  opener->present = true;
  // 24 s + 5 s puts the clock at 29 s after the loss, past the attempt due at 27 s. This attempt
  // succeeds and is logged as back after 29.0 s.
  clock.Advance(5000);
  pool.ReopenLostLines();
  EXPECT_TRUE(port.Handle);
  EXPECT_FALSE(port.Lost);
  // An infinite next time means no line is waiting to be reopened.
  EXPECT_TRUE(std::isinf(pool.NextReopenAt()));
  ASSERT_EQ(ui.asserts.size(), 2u);
  EXPECT_NE(ui.asserts[0].find("Com1: line lost (the device hung up)"), std::string::npos);
  EXPECT_NE(ui.asserts[1].find("Com1: line back after 29.0 s"), std::string::npos);
  EXPECT_EQ(ui.lineStates, (std::vector<std::string>{"Com1 lost", "Com1 works"}));
}

TEST_F(PoolTest, WhatALineGotForLowLatencyIsSaidOnceAndAgainOnlyWhenItChanges) {
  struct AdapterOpener final : IPortOpener {
    explicit AdapterOpener(platform::Clock& clock) : clock(clock) {}
    OpenedPort Open(const std::string&) override {
      OpenedPort opened;
      opened.port = std::make_unique<FakePort>(nullptr, clock);
      opened.latency = got;
      return opened;
    }
    platform::Clock& clock;
    platform::LineLatency got;
  };
  auto opener = std::make_shared<AdapterOpener>(clock);
  // The first adapter grants low latency and lowers its timer from 16 ms to 1 ms.
  opener->got.lowLatency = opener->got.hasSettings = true;
  opener->got.timerWasMs = 16;
  opener->got.timerMs = 1;
  LineHealth health;
  pool.ports.emplace_back();
  pool.ports.back().PortName = "Com1";
  pool.ports.back().Health = &health;
  pool.OpenPorts(opener);
  TMComDcj& port = pool.ports[0];
  auto latencyLines = [&] {
    std::vector<std::string> said;
    for (const auto& line : ui.asserts) {
      if (line.find("latency") != std::string::npos) said.push_back(line);
    }
    return said;
  };
  // The settings are reported once at the first open, with both the new and the old timer value,
  // and stored in the line's health record.
  ASSERT_EQ(latencyLines().size(), 1u);
  EXPECT_NE(latencyLines()[0].find("Com1: low latency on; latency timer 1 ms (was 16 ms)"), std::string::npos);
  EXPECT_EQ(health.latency.lowLatency.Get(), 1);
  EXPECT_EQ(health.latency.timerMs.Get(), 1);

  // The adapter comes back as it was: nothing new to say.
  pool.LoseLine(port, "the device hung up");
  clock.Advance(1000);
  // Reopening with identical settings adds no new latency line.
  pool.ReopenLostLines();
  ASSERT_TRUE(port.Handle);
  EXPECT_EQ(latencyLines().size(), 1u);

  // Put back in another socket behind a driver that takes no flag.
  opener->got = {};
  // Both refusal reasons appear in the new line, and the health record changes to 0 for the flag
  // and 16 for the timer.
  opener->got.flagRefusal = "Inappropriate ioctl for device";
  opener->got.timerWasMs = opener->got.timerMs = 16;
  opener->got.timerRefusal = "Permission denied";
  pool.LoseLine(port, "the device hung up");
  clock.Advance(1000);
  pool.ReopenLostLines();
  ASSERT_EQ(latencyLines().size(), 2u);
  EXPECT_NE(latencyLines()[1].find("Com1: no low-latency setting (Inappropriate ioctl for device); latency timer 16 "
                                   "ms: cannot lower it (Permission denied)"),
            std::string::npos);
  EXPECT_EQ(health.latency.lowLatency.Get(), 0);
  EXPECT_EQ(health.latency.timerMs.Get(), 16);
}

TEST_F(PoolTest, TheTimeALineTakesToOpenCountsAsLost) {
  // An adapter that answers its settings slowly: opening takes 3 s.
  struct SlowOpener final : IPortOpener {
    explicit SlowOpener(platform::VirtualClock& clock) : clock(clock) {}
    OpenedPort Open(const std::string&) override {
      // Opening advances the virtual clock by 3 s, as a slow adapter would.
      clock.Advance(3000);
      OpenedPort opened;
      opened.port = std::make_unique<FakePort>(nullptr, clock);
      return opened;
    }
    platform::VirtualClock& clock;
  };
  LineHealth health;
  pool.ports.emplace_back();
  pool.ports.back().PortName = "Com1";
  pool.ports.back().Health = &health;
  pool.OpenPorts(std::make_shared<SlowOpener>(clock));
  TMComDcj& port = pool.ports[0];
  pool.LoseLine(port, "the device hung up");
  clock.Advance(1000);
  pool.ReopenLostLines();
  ASSERT_TRUE(port.Handle);
  // The time lost runs from the loss until the open returns: 1000 ms of waiting plus 3000 ms of
  // opening gives 4000 ms, shown as 4.0 s.
  EXPECT_EQ(health.lostMs.Get(), 4000u);
  EXPECT_NE(ui.asserts.back().find("Com1: line back after 4.0 s"), std::string::npos) << ui.asserts.back();
  // LastActivity is placed just over one ReplyWait in the past, so the wait counts as already
  // expired and the cycle moves on at once.
  EXPECT_EQ(port.LastActivity, clock.NowMs() - pool.ReplyWait - 1) << "the cycle goes on from the return";
}

TEST_F(PoolTest, AFailedWriteLosesTheLineButNotItsTiming) {
  struct Opener final : IPortOpener {
    explicit Opener(platform::Clock& clock) : clock(clock) {}
    OpenedPort Open(const std::string&) override {
      OpenedPort opened;
      auto port = std::make_unique<FakePort>(nullptr, clock);
      // Every read and write on this port fails.
      port->failing = true;
      opened.port = std::move(port);
      return opened;
    }
    platform::Clock& clock;
  };
  pool.ports.emplace_back();
  pool.ports.back().PortName = "Com2";
  pool.OpenPorts(std::make_shared<Opener>(clock));
  TMComDcj& port = pool.ports[0];
  EXPECT_FALSE(pool.ReadByte(port)) << "the line reports an error";
  EXPECT_TRUE(port.Lost);
  double before = clock.NowMs();
  pool.WriteFrame(port, "\xAA\x01\xFE");
  // Even on a lost line, WriteFrame moves LastActivity forward, so the terminals are timed out
  // after the usual wait rather than all at once.
  EXPECT_GT(port.LastActivity, before) << "its terminals time out at the normal pace";
}

}  // namespace
}  // namespace rovan
