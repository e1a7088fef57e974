// A line whose output is held (flow control) next to a line that works: the
// link serves the working line meanwhile, notices it pulled out, and notices
// the held line sending again soon after its release.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/rovan/rovan_process_fixture.h"
#include "tools/terminal-sim/sim_line.h"

namespace rovan {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class HeldLine : public RovanProcess {
 protected:
  HeldLine() {
    platform::WriteLines(Txt(), "基站.Txt", {"1  Com1", "2  Com2"});
    platform::WriteLines(Txt(), "点菜机.Txt", {"0071", "0081", "0091", "0112", "0122", "0132"});
    com1.With([](tools::TerminalSimulator& sim) {
      for (uint8_t t : {7, 8, 9}) sim.AddTerminal(t);
    });
    com2.With([](tools::TerminalSimulator& sim) {
      for (uint8_t t : {11, 12, 13}) sim.AddTerminal(t);
    });
    com1.Start();
    com2.Start();
  }

  int Com2Polls() {
    int n = 0;
    com2.With([&](tools::TerminalSimulator& sim) {
      for (uint8_t t : {11, 12, 13}) n += sim.Find(t)->polls;
    });
    return n;
  }
  int Com2PollsIn(double seconds) {
    int before = Com2Polls();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return Com2Polls() - before;
  }
  // Seconds until rovan's error log holds `text` (negative: not within `limit`).
  double SecondsUntilLogged(const std::string& text, double limit) {
    auto start = Clock::now();
    while (SecondsSince(start) < limit) {
      std::string log = platform::ReadFileBytes(Home(), "rovan.txt").value_or("");
      if (log.find(text) != std::string::npos) return SecondsSince(start);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  tools::SimLine com1{root.Path() + "/lines", "Com1"};
  tools::SimLine com2{root.Path() + "/lines", "Com2"};
};

TEST_F(HeldLine, AHeldLineCostsTheOtherLineLittleAndItsReleaseIsNoticedSoon) {
  auto rovan = StartRovan();
  ASSERT_TRUE(Next());
  ASSERT_TRUE(com2.WaitFor([](tools::TerminalSimulator& sim) { return sim.Find(11)->polls >= 5; }, 5000));
  // Two-second windows, so that a busy machine's hiccups average out.
  int paceBefore = Com2PollsIn(2);

  com1.HoldOutput(true);
  auto heldAt = Clock::now();
  ASSERT_GE(SecondsUntilLogged("Com1: the line takes no output", 3), 0);
  for (const char* window : {"early", "late"}) {
    int paceHeld = Com2PollsIn(2);
    std::printf("Com2 polls in 2 s: %d before the hold, %d %s in Com1's hold\n", paceBefore, paceHeld, window);
    // Half the pace leaves room for a loaded machine; a held line that cost
    // each of its frames a pause brought Com2 down to a fifth.
    EXPECT_GE(paceHeld, 0.5 * paceBefore) << "Com2's polls in 2 s, " << window << " in Com1's hold";
  }

  com1.HoldOutput(false);
  double noticed = SecondsUntilLogged("Com1: the line sends again", 15);
  std::printf("release of Com1 noticed after %.2f s (held %.2f s)\n", noticed, SecondsSince(heldAt));
  EXPECT_GE(noticed, 0);
  EXPECT_LT(noticed, 2.0) << "the release is noticed within a round or so";
  Close(*rovan, rovan->Pid());
}

TEST_F(HeldLine, ALinePulledOutWhileAnotherIsHeldIsLostAndPolledOnItsReturn) {
  auto rovan = StartRovan();
  ASSERT_TRUE(Next());
  ASSERT_TRUE(com2.WaitFor([](tools::TerminalSimulator& sim) { return sim.Find(11)->polls >= 5; }, 5000));

  com1.HoldOutput(true);
  ASSERT_GE(SecondsUntilLogged("Com1: the line takes no output", 3), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  com2.Unplug(2000);
  double lost = SecondsUntilLogged("Com2: line lost", 15);
  std::printf("pull of Com2 noticed after %.2f s\n", lost);
  EXPECT_GE(lost, 0);
  EXPECT_LT(lost, 2.0) << "the pull is noticed while Com1 is held";
  auto back = Clock::now();
  int polls = Com2Polls();
  bool polled = com2.WaitFor(
      [&](tools::TerminalSimulator& sim) {
        int n = 0;
        for (uint8_t t : {11, 12, 13}) n += sim.Find(t)->polls;
        return n > polls;
      },
      15000);
  std::printf("Com2 polled again %.2f s after the pull was noticed\n", SecondsSince(back));
  EXPECT_TRUE(polled);
  // Back 2 s after the pull, then polled within 6 s of that.
  EXPECT_LT(SecondsSince(back), 8.0) << "a returned line is polled within 6 s";
  com1.HoldOutput(false);
  Close(*rovan, rovan->Pid());
}

}  // namespace
}  // namespace rovan
