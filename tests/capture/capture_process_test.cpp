// rovan captures a real session on a pty: Wireshark's reader with our
// dissector decodes every frame, flags the one a terminal damaged and agrees
// with what the simulated terminals saw; replaying the capture against a new
// rovan finds no difference, and against one with another hotel name finds
// exactly the time answers changed.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/capture/shell_output.h"
#include "tests/rovan/rovan_process_fixture.h"
#include "tests/support/fault_injection.h"
#include "tools/capture/replay.h"
#include "tools/terminal-sim/sim_line.h"

namespace rovan {
namespace {

using capture_test::HaveTshark;
using capture_test::Shell;

class RovanCapture : public RovanProcess {
 protected:
  ~RovanCapture() override {
    unsetenv("ROVAN_CAPTURE");
    if (HasFailure()) std::filesystem::copy_file(Capture(), "/tmp/rovan-capture-failed.pcapng",
                                                 std::filesystem::copy_options::overwrite_existing);
  }
  std::string Capture() const { return root.Path() + "/capture.pcapng"; }
  std::string Dissect(const std::string& options) {
    // Script errors show in the packet tree (-V), so standard error is not needed.
    return Shell("tshark -X lua_script:" DISSECTOR " -r " + Capture() + " " + options + " 2>/dev/null").out;
  }
  tools::capture::ReplayReport ReplayAgainstRovan() {
    std::atomic<bool> stop{false};
    tools::capture::ReplayReport report;
    std::thread replay([&] {
      tools::capture::ReplaySettings settings{Capture(), "Com1", true, 5000};
      report = tools::capture::ReplayOnPty(root.Path() + "/lines", settings, stop, nullptr);
    });
    while (!std::filesystem::exists(root.Path() + "/lines/COM1")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto rovan = StartRovan();
    replay.join();
    Close(*rovan, rovan->Pid());
    return report;
  }
};

TEST_F(RovanCapture, DissectedCaptureMatchesTheTerminalsAndReplaysAsRecorded) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh)";
  platform::WriteLines(Txt(), "酒店名称.Txt", {"Harbour"});
  setenv("ROVAN_CAPTURE", Capture().c_str(), 1);
  {
    tools::SimLine line(root.Path() + "/lines", "Com1");
    line.With([](tools::TerminalSimulator& sim) {
      sim.AddTerminal(7).requests.push_back({5, "", 50});
      auto& damaged = sim.AddTerminal(8);
      damaged.requests.push_back({5, "", 50});
      damaged.faults.push_back({1, tools::FaultKind::Corrupt, 0});
    });
    line.Start();
    auto rovan = StartRovan();
    ASSERT_TRUE(line.WaitFor([](tools::TerminalSimulator& sim) {
      return sim.Find(7)->singleFrames.size() == 1 && sim.Find(8)->singleFrames.size() == 1 && sim.Find(7)->polls >= 4;
    }, 10000));
    Close(*rovan, rovan->Pid());
    line.Stop();
    unsetenv("ROVAN_CAPTURE");

    // Every frame decoded, nothing malformed, no script error.
    std::string all = Dissect("-V");
    EXPECT_EQ(all.find("Malformed"), std::string::npos);
    EXPECT_EQ(all.find("Lua Error"), std::string::npos);
    EXPECT_EQ(Dissect("-Y '!rovan' -T fields -e frame.number"), "") << "a packet nobody decoded";
    // The damaged reply, and only it, is flagged.
    EXPECT_EQ(Dissect("-Y rovan.checksum.bad -T fields -e rovan.terminal -e rovan.kind"), "8\trequest packet\n");
    // What the terminals sent intact and the time answers they got, as the
    // dissector reads them.
    std::string requests = Dissect("-Y 'rovan.kind == \"request packet\" && rovan.checksum_ok == 1' -T fields"
                                   " -e rovan.terminal -e rovan.type -e rovan.packet -e rovan.count");
    std::string answers = Dissect("-Y 'rovan.kind == \"answer packet\"' -T fields -e rovan.terminal -e rovan.text");
    line.With([&](tools::TerminalSimulator& sim) {
      std::string sent;
      for (int t : {7, 8}) {
        for (const auto& request : sim.Find(static_cast<uint8_t>(t))->sentInFull) {
          sent += std::to_string(t) + "\t" + std::to_string(request.type) + "\t1\t1\n";
        }
      }
      EXPECT_EQ(requests, sent);
      std::string expected;
      for (int t : {7, 8}) {
        const std::string& f = sim.Find(static_cast<uint8_t>(t))->singleFrames.at(0);
        expected += std::to_string(t) + "\t" + f.substr(8, f.size() - 10) + "\n";
      }
      EXPECT_EQ(answers, expected);
    });
  }

  auto same = ReplayAgainstRovan();
  EXPECT_TRUE(same.error.empty()) << same.error;
  EXPECT_TRUE(same.differences.empty()) << same.differences.front();
  EXPECT_EQ(same.compared, 2) << "the two time answers were compared";
  EXPECT_GE(same.played, 6);

  platform::WriteLines(Txt(), "酒店名称.Txt", {"Old Town"});
  auto changed = ReplayAgainstRovan();
  ASSERT_EQ(changed.differences.size(), 2u) << "the two time answers, nothing else";
  for (const auto& difference : changed.differences) {
    EXPECT_NE(difference.find("type 5"), std::string::npos) << difference;
    EXPECT_NE(difference.find("Old Town"), std::string::npos) << difference;
  }
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int Occurrences(const std::string& text, const std::string& what) {
  int count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// The disk refuses the capture file while rovan runs (full, failing): the
// error log says so once, the link goes on, and the file holds whole blocks
// of what was recorded before. (The fault-injection rule is the one the
// chaos runner's disk class sets: write:*.pcapng:fail=ENOSPC.)
TEST_F(RovanCapture, ACaptureTheDiskRefusesStopsWithOneLogLineAndTheLinkGoesOn) {
  std::string rules = root.Path() + "/faults";
  auto faults = testing_support::ScopedFaults::FromFile(rules);
  setenv("ROVAN_CAPTURE", Capture().c_str(), 1);
  tools::SimLine line(root.Path() + "/lines", "Com1");
  line.With([](tools::TerminalSimulator& sim) {
    sim.AddTerminal(7);
    sim.AddTerminal(8);
  });
  line.Start();
  auto rovan = StartRovan();
  ASSERT_TRUE(line.WaitFor([](tools::TerminalSimulator& sim) { return sim.Find(8)->polls >= 3; }, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the writer's round
  std::ofstream(rules) << "write:*.pcapng:fail=ENOSPC\n";

  std::string log;
  for (int wait = 0; wait < 100 && log.find("capture stopped") == std::string::npos; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log = ReadWhole(Home() + "/rovan.txt");
  }
  EXPECT_NE(log.find("capture stopped: " + Capture() + ": No space left on device"), std::string::npos) << log;
  int polls = 0;
  line.With([&](tools::TerminalSimulator& sim) { polls = sim.Find(8)->polls; });
  EXPECT_TRUE(line.WaitFor([&](tools::TerminalSimulator& sim) { return sim.Find(8)->polls > polls + 3; }, 5000))
      << "the link goes on";
  std::filesystem::remove(rules);
  Close(*rovan, rovan->Pid());
  line.Stop();
  unsetenv("ROVAN_CAPTURE");
  EXPECT_EQ(Occurrences(ReadWhole(Home() + "/rovan.txt"), "capture stopped"), 1);

  auto file = tools::capture::ReadCaptureFile(Capture());
  EXPECT_TRUE(file.error.empty()) << file.error;
  int polled = 0;
  for (const auto& chunk : file.chunks) polled += chunk.direction == tools::capture::ChunkDirection::Sent ? 1 : 0;
  EXPECT_GE(polled, 3) << "what went before the refusal stays";
}

}  // namespace
}  // namespace rovan
