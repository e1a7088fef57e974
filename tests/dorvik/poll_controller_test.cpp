/*
 * Drives the poll controller TComCtr with a virtual clock and a recording poller, so that each
 * Tick can be checked against the polls it sends. The fixture builds the send and receive
 * TMyThread objects on the same clock. Their holdOff values and the receiver's MarkAlive decide
 * whether a tick may poll, and Pause and Resume do so for each PollPause reason. After Start(15)
 * and Stop the interval reads 66 ms and the timer thread is no longer running, so polls come only
 * from explicit Tick calls, each of which first advances the clock by one interval.
 */
#include "dorvik/station/com_ctr.h"

#include <gtest/gtest.h>

namespace dorvik {
namespace {

class RecordingPoller final : public IPoller {
 public:
  // stillQuiet is asked first, so a poll is recorded only if the controller still finds the line
  // free at the moment of sending; otherwise SendPoll reports that nothing was sent.
  bool SendPoll(int terminal, const std::function<bool()>& stillQuiet) override {
    if (!stillQuiet()) return false;
    polls.push_back(terminal);
    return true;
  }
  std::vector<int> polls;
};

class PollTest : public ::testing::Test {
 protected:
  // clock is declared before send, receive and controller, so it is built first; the initializer
  // list depends on that declaration order.
  PollTest() : send(clock), receive(clock), controller(send, receive, poller, clock) {}
  // One timer tick after a quiet interval.
  void Tick(int count = 1) {
    for (int i = 0; i < count; ++i) {
      clock.Advance(controller.IntervalMs());
      controller.Tick();
    }
  }
  platform::VirtualClock clock;
  TMyThread send, receive;
  RecordingPoller poller;
  TComCtr controller;
};

// An empty result from SetUpPollList means no terminal was refused. With one terminal, the polls
// alternate between it and 255, so four ticks give 7, 255, 7, 255.
TEST_F(PollTest, OneTerminalAlternatesWith255) {
  EXPECT_TRUE(controller.SetUpPollList({7}).empty());
  controller.Start(15);
  controller.Stop();
  EXPECT_EQ(controller.IntervalMs(), 66);
  Tick(4);
  EXPECT_EQ(poller.polls, (std::vector<int>{7, 255, 7, 255}));
}

// 15000 ms at 66 ms a tick is about 227.3 ticks. After 228 ticks (15048 ms) the hold is already
// below zero, yet still nothing has been polled; the first poll comes on the 229th tick.
TEST_F(PollTest, AWaitingRequestHoldsPollingForAbout15Seconds) {
  controller.AddTerminal(3);
  controller.Start(15);
  controller.Stop();
  receive.holdOff = 15000;
  Tick(228);
  EXPECT_TRUE(poller.polls.empty());
  EXPECT_LT(receive.holdOff, 0);
  Tick();
  EXPECT_EQ(poller.polls.size(), 1u) << "the 229th tick polls";
}

// Each owner pauses for its own reason and clears only that reason: a
// surplus or repeated resume, or a pause whose resume never came, cannot
// undo someone else's pause.
TEST_F(PollTest, PollingWaitsWhileAnyReasonHoldsIt) {
  controller.AddTerminal(3);
  controller.Start(15);
  controller.Stop();
  using P = PollPause;
  struct Step {
    bool pause;
    PollPause reason;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool polls;
  } cases[] = {
      {"a refresh ends inside a download", {{true, P::StationRefresh}, {true, P::Download}, {false, P::StationRefresh}}, false},
      {"a resume nobody paused for, then a download", {{false, P::StationRefresh}, {true, P::Download}}, false},
      {"a stop's resume, then a new download", {{true, P::Download}, {false, P::Download}, {false, P::Download}, {true, P::Download}}, false},
      {"a download paused twice ends once", {{true, P::Download}, {true, P::Download}, {false, P::Download}}, true},
      {"test and configuration both end", {{true, P::LinkTest}, {true, P::StationConfig}, {false, P::StationConfig}, {false, P::LinkTest}}, true},
  };
  for (const auto& c : cases) {
    // All four reasons are resumed before each case, so no pause left over from an earlier case
    // can decide this one.
    for (auto reason : {P::Download, P::StationRefresh, P::StationConfig, P::LinkTest}) controller.Resume(reason);
    for (const auto& step : c.steps) step.pause ? controller.Pause(step.reason) : controller.Resume(step.reason);
    poller.polls.clear();
    Tick();
    EXPECT_EQ(!poller.polls.empty(), c.polls) << c.name;
  }
}

// A pause that comes after the tick looked, but before the poll is written,
// still stops it.
TEST_F(PollTest, APauseBetweenTheTickAndThePollStopsThePoll) {
  class PausingPoller final : public IPoller {
   public:
    // The controller is built after the poller, so the poller holds a reference to a pointer that
    // is only set once the controller exists.
    explicit PausingPoller(TComCtr*& controller) : controller_(controller) {}
    bool SendPoll(int terminal, const std::function<bool()>& stillQuiet) override {
      // The pause comes before stillQuiet is asked, so the test shows that the pause reasons are
      // checked again at send time and not only when the tick began.
      controller_->Pause(PollPause::Download);
      if (!stillQuiet()) return false;
      polls.push_back(terminal);
      return true;
    }
    std::vector<int> polls;

   private:
    TComCtr*& controller_;
  };
  TComCtr* self = nullptr;
  PausingPoller pausing(self);
  TComCtr paused(send, receive, pausing, clock);
  self = &paused;
  paused.AddTerminal(3);
  paused.Start(15);
  paused.Stop();
  clock.Advance(paused.IntervalMs());
  paused.Tick();
  EXPECT_TRUE(pausing.polls.empty());
}

TEST_F(PollTest, ABusyLineIsNeverPolled) {
  controller.AddTerminal(3);
  controller.Start(15);
  controller.Stop();
  // A chunk arrives every 50 ms, so the line is never quiet for a full 66 ms interval; one quiet
  // 66 ms afterwards is enough for a poll.
  for (int i = 0; i < 20; ++i) {
    clock.Advance(50);
    receive.MarkAlive();  // a chunk every 50 ms
    controller.Tick();
  }
  EXPECT_TRUE(poller.polls.empty());
  clock.Advance(66);
  controller.Tick();
  EXPECT_EQ(poller.polls.size(), 1u);
}

TEST_F(PollTest, ClearingHoldOffsResumesAtOnceAndAnEmptyListPollsNobody) {
  controller.Start(15);
  controller.Stop();
  Tick(3);
  EXPECT_TRUE(poller.polls.empty());
  controller.AddTerminal(9);
  send.holdOff = 5000;
  receive.holdOff = 15000;
  // Both holds (5000 ms and 15000 ms) are dropped at once, so the very next tick polls terminal 9;
  // before it was added, three ticks over an empty list polled nobody.
  controller.ClearHoldOffs();
  Tick();
  EXPECT_EQ(poller.polls, std::vector<int>{9});
}

TEST_F(PollTest, TerminalsPastThe256PlacesAreNotPolledAndNamed) {
  std::vector<int> registered;
  // The numbers run 1 to 250 and then 1 to 10 again. The repeats 1 to 6 fill the last places, so 7
  // to 10 are returned as not polled, and a full list refuses AddTerminal.
  for (int i = 0; i < 260; ++i) registered.push_back(i % 250 + 1);
  EXPECT_EQ(controller.SetUpPollList(registered), (std::vector<int>{7, 8, 9, 10}));
  EXPECT_EQ(controller.Count(), kPollListSize);
  EXPECT_FALSE(controller.AddTerminal(7));
}

TEST_F(PollTest, TheTimerThreadTicksAtItsInterval) {
  std::atomic<int> ticks{0};
  controller.onTick = [&](double) { ++ticks; };
  platform::SteadyClock real;
  controller.Start(15);
  // A real clock: 350 ms at 66 ms is about five ticks, and the bounds of 3 to 7 leave room for
  // scheduling delays.
  real.SleepMs(350);
  controller.Stop();
  EXPECT_GE(ticks, 3);
  EXPECT_LE(ticks, 7);
}

}  // namespace
}  // namespace dorvik
