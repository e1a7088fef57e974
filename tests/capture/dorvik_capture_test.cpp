// dorvik captures a real session on a pty: Wireshark's reader with our
// dissector decodes every frame, flags the one the station cut short and
// agrees with what the simulated station sent and its terminal was shown;
// replaying the capture against a new dorvik finds no difference, and with
// the host answering otherwise finds exactly the changed answer.
#include <filesystem>
#include <thread>

#include "tests/capture/shell_output.h"
#include "tests/dorvik/dorvik_process_fixture.h"
#include "tools/capture/replay.h"

namespace dorvik {
namespace {

using capture_test::HaveTshark;
using capture_test::Shell;

// As tshark prints a bytes field: lower-case hex, no separators.
std::string PlainHex(const std::string& bytes) {
  std::string hex;
  char two[3];
  for (unsigned char byte : bytes) {
    std::snprintf(two, sizeof two, "%02x", byte);
    hex += two;
  }
  return hex;
}

class DorvikCapture : public DorvikProcess {
 protected:
  ~DorvikCapture() override {
    unsetenv("DORVIK_CAPTURE");
    if (HasFailure()) std::filesystem::copy_file(Capture(), "/tmp/dorvik-capture-failed.pcapng",
                                                 std::filesystem::copy_options::overwrite_existing);
  }
  std::string Capture() const { return root.Path() + "/capture.pcapng"; }
  std::string Dissect(const std::string& options) {
    return Shell("tshark -X lua_script:" DISSECTOR " -r " + Capture() + " " + options + " 2>/dev/null").out;
  }
  // The host's side of the bill query: its answer once the notice comes.
  void AnswerBillQuery(testing_support::ChildProcess& dorvik, const std::string& answer) {
    ASSERT_TRUE(AwaitHost(1, 20000)) << "the request notice";
    platform::WriteLines(Txt(), "R1.txt", {"ZDCX 007", platform::Utf8ToCp936(answer)});
    ASSERT_TRUE(Post(dorvik, 1));
  }
  tools::capture::ReplayReport ReplayAgainstDorvik(const std::string& answer) {
    std::atomic<bool> stop{false};
    tools::capture::ReplayReport report;
    std::filesystem::remove(Txt() + "/R1.txt");
    std::thread replay([&] {
      tools::capture::ReplaySettings settings{Capture(), "COM3", true, 5000};
      report = tools::capture::ReplayOnPty(root.Path() + "/lines", settings, stop, nullptr);
    });
    while (!std::filesystem::exists(root.Path() + "/lines/COM3")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto dorvik = StartDorvik();
    AnswerBillQuery(*dorvik, answer);
    replay.join();
    platform::PostHostMessage(dorvik->Pid(), {platform::kWmClose, 0, 0});
    EXPECT_EQ(dorvik->WaitExit(10000), 0);
    return report;
  }
};

TEST_F(DorvikCapture, DissectedCaptureMatchesTheStationAndReplaysAsRecorded) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh)";
  setenv("DORVIK_CAPTURE", Capture().c_str(), 1);
  std::string request;
  {
    auto station = StationWithTerminal7();
    auto dorvik = StartDorvik();
    unsetenv("DORVIK_CAPTURE");
    ASSERT_TRUE(station->WaitFor([](tools::StationSimulator& sim) { return sim.Find(7)->polls > 0; }, 10000));
    // The bill query arrives behind the start of a frame the station cut short.
    station->With([&](tools::StationSimulator& sim) { request = RequestFrames(sim, 7, "ZDCX", "000000000012"); });
    station->Send(request.substr(0, 7) + request);
    AnswerBillQuery(*dorvik, "台号12 合计 88.00");
    ASSERT_TRUE(station->WaitFor([](tools::StationSimulator& sim) { return Count(sim.Find(7)->received, "FHJS") == 1; },
                                 10000));
    ASSERT_TRUE(platform::PostHostMessage(dorvik->Pid(), {platform::kWmClose, 0, 0}));
    EXPECT_EQ(dorvik->WaitExit(10000), 0);

    // Every frame decoded, nothing malformed but the cut one, no script error.
    std::string all = Dissect("-V");
    EXPECT_EQ(all.find("Lua Error"), std::string::npos);
    EXPECT_EQ(Dissect("-Y '!dorvik' -T fields -e frame.number"), "") << "a packet nobody decoded";
    // The cut frame and the whole request behind it came in one read.
    EXPECT_EQ(Dissect("-Y dorvik.cut -T fields -e frame.p2p_dir"), "1\n") << "the cut frame, and only it, is flagged";
    // The request as the station sent it, and the answer its terminal was shown.
    EXPECT_NE(Dissect("-Y 'frame.p2p_dir == 1 && dorvik.code == \"ZDCX\"' -T fields -e dorvik.content")
                  .find(PlainHex(request.substr(request.size() - 16))),
              std::string::npos);
    std::string toTerminal =
        Dissect("-Y 'frame.p2p_dir == 0 && dorvik.kind == \"data\" && dorvik.terminal == 7' -T fields -e dorvik.code");
    station->With([&](tools::StationSimulator& sim) {
      std::string codes;
      for (const auto& [code, content] : sim.Find(7)->received) codes += code + "\n";
      EXPECT_EQ(toTerminal, codes);
    });
    EXPECT_NE(Dissect("-Y 'dorvik.terminal == 7' -T fields -e dorvik.text").find("台号12 合计 88.00"), std::string::npos);
    station->Stop();
  }

  auto same = ReplayAgainstDorvik("台号12 合计 88.00");
  EXPECT_TRUE(same.error.empty()) << same.error;
  EXPECT_TRUE(same.differences.empty()) << same.differences.front();
  EXPECT_GE(same.compared, 2) << "the answer and its end were compared";

  auto changed = ReplayAgainstDorvik("台号12 合计 99.00");
  ASSERT_EQ(changed.differences.size(), 1u) << "the answer, nothing else";
  EXPECT_NE(changed.differences[0].find("ZDCX"), std::string::npos) << changed.differences[0];
}

}  // namespace
}  // namespace dorvik
