// The link against the terminal simulator over real pseudo-terminals.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <mutex>

#include "rovan/link/link_test.h"
#include "rovan/link/frame_gatherer.h"
#include "rovan/link/read_thread.h"
#include "rovan/link/serial_port.h"
#include "tools/common/pty_line.h"
#include "tests/support/fake_link.h"
#include "tests/support/temp_folder.h"
#include "tools/terminal-sim/sim_line.h"

namespace rovan {
namespace {

using testing_support::TempFolder;

// Answers every request with the pieces it is given; thread-safe to read.
class PtyHost final : public ITranslator {
 public:
  void Translate(TReadThread& link, TMComDcj& port, TDcjXx& terminal) override {
    {
      // Records the request under the lock because the test thread may call Count while the link
      // thread is here, then loads the whole canned answer as the terminal's packets, rewinds to
      // the first one and has the link send it, so every request is answered by paging through all
      // the pieces in order.
      std::lock_guard guard(lock);
      requests.push_back(port.Request);
    }
    terminal.Packets = answer;
    terminal.NextPacket = 0;
    link.SendNextPacket();
  }
  // Takes the lock because the link thread may be adding a request at the same moment.
  size_t Count() {
    std::lock_guard guard(lock);
    return requests.size();
  }
  std::mutex lock;
  std::vector<std::string> requests;
  std::vector<std::string> answer;
};

class LinkOverPty : public ::testing::Test {
 protected:
  LinkOverPty() {
    // Points COMPORT_DIR at the temporary folder so that opening a port by name, as "COM1" below,
    // reaches the pty created there.
    setenv("COMPORT_DIR", lines.Path().c_str(), 1);
    // Nine pieces, "piece 1" to "piece 9", which the paging test expects back as nine numbered
    // frames.
    for (int i = 1; i <= 9; ++i) host.answer.push_back("piece " + std::to_string(i));
  }
  // Removed so that no later test inherits this folder as its port directory.
  ~LinkOverPty() override { unsetenv("COMPORT_DIR"); }

  // Appends one port with one terminal per number string, in the order given.
  void AddPort(const std::string& name, std::vector<std::string> numbers) {
    pool.ports.emplace_back();
    pool.ports.back().PortName = name;
    for (auto& number : numbers) {
      pool.ports.back().Terminals.emplace_back();
      pool.ports.back().Terminals.back().Number = number;
    }
  }

  TempFolder lines;
  testing_support::RecordingUi ui;  // only touched by the link thread until it ends
  PortPool pool{platform::SystemClock(), ui};
  PtyHost host;
};

// The line is read a chunk at a time, whatever has arrived; a frame is
// whole the moment its end byte is in, however the bytes were split.
TEST_F(LinkOverPty, AFrameIsGatheredOnceWhateverChunksItArrivesIn) {
  tools::PtyLine pty(lines.Path() + "/COM1");
  OpenedPort opened = SystemPortOpener().Open("COM1");
  ASSERT_TRUE(opened.port) << opened.detail;
  // The frame is followed by three more bytes, so the gatherer must stop at the frame's end and
  // keep what comes after it.
  const std::string frame = PacketFrame(1, 13, 1, 1, "CT   012");
  const std::string nextStart("\x00\x02\xFD", 3);
  const std::string stream = frame + nextStart;
  // Every chunk size from 1 up to the whole stream is tried, so each split point of the frame is
  // exercised; chunk 4, for example, writes pieces of 4 bytes and a shorter last one.
  for (size_t chunk = 1; chunk <= stream.size(); ++chunk) {
    std::string buffer;
    std::vector<std::string> frames;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      size_t size = std::min(chunk, stream.size() - at);
      ASSERT_EQ(write(pty.MasterFd(), stream.data() + at, size), static_cast<ssize_t>(size));
      // Reads until every byte of this piece is taken: poll waits up to 2 s for data, the inner
      // while drains whatever has arrived until ReadByte gives nothing, and the outer loop polls
      // again for the rest.
      for (size_t taken = 0; taken < size;) {
        pollfd in{opened.port->Fd(), POLLIN, 0};
        ASSERT_EQ(poll(&in, 1, 2000), 1) << "chunk size " << chunk;
        while (auto byte = opened.port->ReadByte()) {
          ++taken;
          // The buffer is copied the moment GatherByte reports a whole frame, because later bytes
          // go into the same buffer.
          if (GatherByte(buffer, *byte) == Gathered::Frame) frames.push_back(buffer);
        }
      }
    }
    EXPECT_EQ(frames, std::vector<std::string>{frame}) << "chunk size " << chunk;
    // The bytes after the frame must stay in the buffer as the start of the next frame, not be
    // dropped with the finished one.
    EXPECT_EQ(buffer, nextStart) << "chunk size " << chunk << ": the next frame's start is kept";
  }
}

TEST_F(LinkOverPty, PollsJoinsARequestAndPagesTheAnswer) {
  tools::SimLine line(lines.Path(), "Com1");
  // A 102-character order made of three runs of 34 equal digits.
  std::string order = std::string(34, '1') + std::string(34, '2') + std::string(34, '3');
  line.With([&](tools::TerminalSimulator& sim) {
    sim.AddTerminal(2);
    auto& t = sim.AddTerminal(1);
    // Terminal 1 follows this script of requests, starting with the order; terminal 2 has none and
    // is only polled.
    t.requests = {{18, order, 34}, {4, {}, 0, true}, {4, {}, 0, true}};
  });
  line.Start();

  AddPort("Com1", {"001", "002"});
  TReadThread link(pool, platform::SystemClock(), ui, lines.Path());
  link.SetTranslator(&host);
  link.Create(std::make_shared<SystemPortOpener>());
  // Create must have opened the port before Start; without a handle the line is never served.
  ASSERT_TRUE(pool.ports[0].Handle);
  link.Start();

  // Waits up to 10 s for nine answer frames at terminal 1; the link is stopped and joined before
  // the assertion, so a time-out never leaves its thread running.
  bool done = line.WaitFor([](tools::TerminalSimulator& sim) { return sim.Find(1)->answerFrames.size() >= 9; }, 10000);
  link.Terminate();
  link.Join();
  ASSERT_TRUE(done);

  // host.requests is read without the lock only because Join has ended the link thread.
  ASSERT_EQ(host.requests.size(), 1u);
  // The order sent in several pieces reaches the translator joined into one request.
  EXPECT_EQ(host.requests[0], order);
  line.With([&](tools::TerminalSimulator& sim) {
    const auto& t = *sim.Find(1);
    for (int i = 0; i < 9; ++i) {
      // Frame i must carry the total 9 and the index i + 1 with the matching piece, which proves
      // the answer is paged in order.
      EXPECT_EQ(t.answerFrames[static_cast<size_t>(i)],
                PacketFrame(1, 18, 9, i + 1, "piece " + std::to_string(i + 1)));
    }
    EXPECT_GT(sim.Find(2)->polls, 0) << "the other terminal was polled in between";
  });
}

TEST_F(LinkOverPty, ServesSeveralLinesAndSurvivesALineThatHangsUp) {
  // Held by a unique_ptr so it can be destroyed halfway through the test.
  auto first = std::make_unique<tools::SimLine>(lines.Path(), "Com1");
  tools::SimLine second(lines.Path(), "Com2");
  first->With([](tools::TerminalSimulator& sim) { sim.AddTerminal(1); });
  // Com2's only scripted request is "late", and its simulator starts only after Com1 is gone, so
  // any request the host sees must come from Com2.
  second.With([](tools::TerminalSimulator& sim) { sim.AddTerminal(5).requests = {{24, "late", 50}}; });
  first->Start();

  AddPort("Com1", {"001"});
  AddPort("Com2", {"005"});
  TReadThread link(pool, platform::SystemClock(), ui, lines.Path());
  link.SetTranslator(&host);
  link.Create(std::make_shared<SystemPortOpener>());
  link.Start();

  // Com1 must have been polled at least three times, so the link is busy serving it when the
  // hang-up comes.
  ASSERT_TRUE(first->WaitFor([](tools::TerminalSimulator& sim) { return sim.Find(1)->polls >= 3; }, 5000));
  first.reset();  // the adapter is pulled: its pty hangs up
  second.Start();
  bool served = second.WaitFor([](tools::TerminalSimulator& sim) { return !sim.Find(5)->answerFrames.empty(); }, 5000);
  link.Terminate();
  link.Join();
  EXPECT_TRUE(served) << "the other line is still served";
  EXPECT_EQ(host.requests, std::vector<std::string>{"late"});
  int hangUps = 0;
  // Counts the UI asserts that report the hang-up; the test expects exactly one.
  for (const auto& entry : ui.asserts) hangUps += entry.find("Com1: line lost (the device hung up)") != std::string::npos;
  EXPECT_EQ(hangUps, 1) << "reported once; the line is closed, not spun on";
}

// Passes each test pass on to the LinkTestRun and does nothing for downloads.
class OperatorModesForTest final : public ILinkModes {
 public:
  explicit OperatorModesForTest(LinkTestRun& test) : test_(test) {}
  bool RunTestPass(TReadThread& link) override { return test_.RunTestPass(link); }
  void RunDownload(TReadThread&) override {}
  void DownloadFinished() override {}

 private:
  LinkTestRun& test_;
};

// Results as the window gets them, and the stop pressed after a chosen
// number of them.
class RecordingTestView final : public ITestView {
 public:
  void CountTestResult(int terminal, int code) override {
    std::lock_guard guard(lock);
    results.emplace_back(terminal, code);
    // On the stopAfter-th result the link is switched back to Normal from inside this callback, as
    // a stop pressed by the operator; the default -1 never equals a count, so no stop is made.
    if (static_cast<int>(results.size()) == stopAfter) link->SetLinkMode(LinkModeValue::Normal);
  }
  size_t Count() {
    std::lock_guard guard(lock);
    return results.size();
  }
  std::mutex lock;
  std::vector<std::pair<int, int>> results;
  int stopAfter = -1;
  TReadThread* link = nullptr;
};

TEST_F(LinkOverPty, ALinkTestJudgesEachTerminalAndStopsAfterThePass) {
  tools::SimLine line(lines.Path(), "Com1");
  line.With([](tools::TerminalSimulator& sim) {
    sim.AddTerminal(1);
    sim.AddTerminal(2).damageTestEcho = true;
    sim.AddTerminal(3).silent = true;
  });
  line.Start();
  AddPort("Com1", {"001", "002", "003"});
  TReadThread link(pool, platform::SystemClock(), ui, lines.Path());
  link.SetTranslator(&host);
  RecordingTestView view;
  view.link = &link;
  view.stopAfter = 4;  // pressed during the second pass
  LinkTestRun test(view);
  OperatorModesForTest modes(test);
  link.SetModes(&modes);
  link.Create(std::make_shared<SystemPortOpener>());
  // The three terminals to test and the port they are on; Test mode is set before Start so the
  // first pass begins at once.
  test.SetTerminals({1, 2, 3});
  pool.SetModePortName("COM1");
  link.SetLinkMode(LinkModeValue::Test);
  link.Start();

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Checks the mode every 20 ms for up to 10 s until the link leaves Test mode.
  while (link.LinkMode() == LinkModeValue::Test && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // An extra 300 ms in which a further pass would show up in the results if the stop were ignored.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  link.Terminate();
  link.Join();
  using R = std::pair<int, int>;
  // Two full passes: terminal 1 echoes intact, 2 damages its echo, 3 is silent and times out; the
  // stop comes with the fourth result, yet the second pass is finished.
  EXPECT_EQ(view.results, (std::vector<R>{{1, kEchoIntact}, {2, kEchoDamaged}, {3, kTestTimeOut},
                                          {1, kEchoIntact}, {2, kEchoDamaged}, {3, kTestTimeOut}}))
      << "the stop ends the test after the pass it was pressed in";
}

}  // namespace
}  // namespace rovan
