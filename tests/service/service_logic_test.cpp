// The service wiring's decisions on their own: when the watchdog calls a
// thread stuck, which fields a log line gives the journal, which metrics
// addresses pass, and the short state the service manager shows.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/service/journal.h"
#include "platform/service/liveness.h"
#include "platform/service/setup_check.h"
#include "platform/service/status_text.h"
#include "platform/service/watchdog_judge.h"

namespace platform::service {
namespace {

// Each round bumps, idles and bumps again, and the value after the second bump must differ from
// every value seen so far, including earlier rounds. A judge that compares a stamp with the last
// value it saw then counts a return from an idle wait as progress.
TEST(ProgressStamp, StartsIdleAndEveryBumpIsANewBusyValue) {
  ProgressStamp stamp("test thread");
  EXPECT_TRUE(ProgressStamp::IsIdle(stamp.Value())) << "a thread not yet started is no stall";
  std::vector<uint64_t> seen{stamp.Value()};
  for (int i = 0; i < 3; ++i) {
    stamp.Bump();
    EXPECT_FALSE(ProgressStamp::IsIdle(stamp.Value()));
    stamp.Idle();
    EXPECT_TRUE(ProgressStamp::IsIdle(stamp.Value()));
    stamp.Bump();
    for (uint64_t before : seen) EXPECT_NE(stamp.Value(), before) << "a bump after an idle wait is progress";
    seen.push_back(stamp.Value());
  }
}

TEST(LivenessRegistry, HoldsAStampForItsLifeOnly) {
  // Collects the names in the global registry's snapshot at the moment of the call, so the same
  // check can run inside the stamp's scope and after it.
  auto names = [] {
    std::vector<std::string> list;
    for (const auto& sample : LivenessRegistry::Global().Snapshot()) list.push_back(sample.name);
    return list;
  };
  {
    ProgressStamp stamp("short-lived thread");
    stamp.Bump();
    auto list = names();
    EXPECT_NE(std::find(list.begin(), list.end(), "short-lived thread"), list.end());
  }
  // The scope has closed, so the stamp's destructor has run and its name must be gone from the
  // snapshot.
  auto list = names();
  EXPECT_EQ(std::find(list.begin(), list.end(), "short-lived thread"), list.end());
}

// One watched thread seen at times (ms) with the stamp values it had then;
// the judge's verdict at each look. Limit 1000 ms.
TEST(WatchdogJudge, CallsAThreadStuckOnlyWhenBusyWithoutProgressBeyondTheLimit) {
  // The values are distinct. The cases rely on the judge reading kIdle as idle and the others as
  // busy, and on a changed value counting as progress.
  constexpr uint64_t kBusy1 = 2, kBusy2 = 4, kIdle = 5, kBusy3 = 6;
  struct Look {
    double atMs;
    uint64_t value;
    bool stalled;
  };
  struct Case {
    const char* name;
    std::vector<Look> looks;
  } cases[] = {
      {"bumping every look", {{0, kBusy1, false}, {500, kBusy2, false}, {1000, kBusy3, false}, {1500, kBusy3 + 2, false}}},
      {"frozen while busy: stuck once the limit is passed",
       {{0, kBusy1, false}, {500, kBusy1, false}, {1000, kBusy1, false}, {1001, kBusy1, true}, {3000, kBusy1, true}}},
      {"idle for long: waiting for work is no stall", {{0, kIdle, false}, {5000, kIdle, false}, {60000, kIdle, false}}},
      {"stuck, then progress again", {{0, kBusy1, false}, {1500, kBusy1, true}, {2000, kBusy2, false}, {2500, kBusy2, false}}},
      {"busy again after an idle wait, then frozen",
       {{0, kIdle, false}, {10000, kBusy3, false}, {10900, kBusy3, false}, {11100, kBusy3, true}}},
  };
  for (const auto& c : cases) {
    // A fresh judge for each case, so no history carries over. With the limit at 1000 ms the
    // frozen case is still fine at 1000 ms and stuck at 1001 ms: the limit must be exceeded, not
    // merely reached.
    WatchdogJudge judge(1000);
    for (const auto& look : c.looks) {
      // One sample per look, id 7. In the last case the busy value first appears at 10000 ms, so
      // 10900 ms is 900 ms without progress and 11100 ms is 1100 ms, which is stuck.
      auto stalled = judge.Stalled({{7, "link thread", look.value}}, look.atMs);
      EXPECT_EQ(!stalled.empty(), look.stalled) << c.name << " at " << look.atMs << " ms";
      if (!stalled.empty()) {
        EXPECT_EQ(stalled.front(), "link thread");
      }
    }
  }
}

// A thread that waits for the operator's click on purpose (a warning box):
// no stall however long the operator takes, judged again once it returns.
// Limit 1000 ms; the same stamp value throughout unless said.
TEST(WatchdogJudge, AThreadWaitingForTheOperatorIsNoStallUntilTheWaitEnds) {
  constexpr uint64_t kBusy1 = 2, kBusy2 = 4;
  struct Look {
    double atMs;
    uint64_t value;
    bool waiting;
    bool stalled;
  };
  struct Case {
    const char* name;
    std::vector<Look> looks;
  } cases[] = {
      {"busy, then two minutes in a warning nobody closes",
       {{0, kBusy1, false, false}, {500, kBusy1, true, false}, {60000, kBusy1, true, false}, {120000, kBusy1, true, false}}},
      {"the wait ends without progress: judged from its end",
       {{0, kBusy1, true, false}, {60000, kBusy1, true, false}, {60900, kBusy1, false, false}, {61001, kBusy1, false, true}}},
      {"the wait ends with progress, then frozen",
       {{0, kBusy1, true, false}, {90000, kBusy2, false, false}, {90900, kBusy2, false, false}, {91100, kBusy2, false, true}}},
      {"stuck before the warning: the wait clears it, the freeze after it counts again",
       {{0, kBusy1, false, false}, {1500, kBusy1, false, true}, {2000, kBusy1, true, false}, {3500, kBusy1, false, true}}},
  };
  for (const auto& c : cases) {
    // In the second case the last look that saw the wait is at 60000 ms. The look at 61001 ms is
    // stuck because it is 1001 ms past that look, not 101 ms past the first look without the wait.
    // The last case works the same way: 3500 - 2000 = 1500 ms.
    WatchdogJudge judge(1000);
    for (const auto& look : c.looks) {
      auto stalled = judge.Stalled({{7, "receive thread", look.value, look.waiting}}, look.atMs);
      EXPECT_EQ(!stalled.empty(), look.stalled) << c.name << " at " << look.atMs << " ms";
    }
  }
}

// What the watchdog samples of a thread inside an OperatorWait, and after it.
TEST(OperatorWait, MarksTheStampForItsLifeAndItsEndIsProgress) {
  ProgressStamp stamp("warning thread");
  // Bumped first, so the stamp is busy going into the wait.
  stamp.Bump();
  // Finds this stamp's sample in the global snapshot. The empty-named fallback gives the lambda
  // one return type when the name is absent.
  auto sampled = [&] {
    for (const auto& sample : LivenessRegistry::Global().Snapshot()) {
      if (sample.name == "warning thread") return sample;
    }
    return StampSample{0, "", 0};
  };
  uint64_t before = stamp.Value();
  {
    // While this object is in scope the stamp carries the operator-wait mark. Leaving the scope
    // clears the mark and changes the value.
    OperatorWait waiting(stamp);
    EXPECT_TRUE(sampled().waitingForOperator);
    EXPECT_FALSE(ProgressStamp::IsIdle(sampled().value)) << "still busy: only the wait is exempt";
  }
  EXPECT_FALSE(sampled().waitingForOperator);
  EXPECT_NE(sampled().value, before) << "the stall limit counts from the wait's end";
  EXPECT_FALSE(ProgressStamp::IsIdle(sampled().value));
}

TEST(WatchdogJudge, NamesOnlyTheStuckThreadAndForgetsThreadsThatAreGone) {
  WatchdogJudge judge(1000);
  // The first look, at 0 ms, records both threads at value 2.
  judge.Stalled({{1, "window thread", 2}, {2, "link thread", 2}}, 0);
  // At 1500 ms the window thread has moved to 4, but the link thread is still at 2 after 1500 ms,
  // more than 1000, so only the link thread is named.
  auto stalled = judge.Stalled({{1, "window thread", 4}, {2, "link thread", 2}}, 1500);
  EXPECT_EQ(stalled, std::vector<std::string>{"link thread"});
  // The link thread's object was freed; a new one with a new id starts fresh.
  stalled = judge.Stalled({{1, "window thread", 6}, {3, "link thread", 2}}, 3000);
  // Id 2 is absent and id 3 is new at 3000 ms, so its value 2 starts a new count instead of
  // continuing the old thread's 3000 ms without progress.
  EXPECT_TRUE(stalled.empty());
}

TEST(JournalFields, TakeLineTerminalAndRequestFromTheProgramsLogLines) {
  struct Case {
    const char* text;
    JournalFields fields;
  } cases[] = {
      {"Com1: line lost (the device hung up); opening it again every 1 to 5 s MultCom_Operate--93", {"Com1", "", ""}},
      {"COM3 back after 3 s; polling resumes", {"COM3", "", ""}},
      {"answer of 9 pieces for terminal 007 cut to 8 U_LessThread--518", {"", "007", ""}},
      {"order from terminal 12 with an empty last packet TransTxt--108", {"", "12", ""}},
      {"doNormalWork: reply \"ZDCX 007\" answers no request that awaits one; nothing sent", {"", "007", "ZDCX"}},
      {"KT   007", {"", "007", "KT"}},
      {"Com2: request DC   012 not announced", {"Com2", "012", "DC"}},
      // Near misses: a word that only begins like a port, a number glued to
      // letters, a code that is too long.
      {"communication error on comx; terminals 12", {"", "", ""}},
      {"telecom1 is no port, nor is COM1234", {"", "", ""}},
      {"ABCDE 007 is no request", {"", "", ""}},
      {"101 启动", {"", "", ""}},
  };
  // FieldsOf gives the line, the terminal and the request code, each empty where the text names
  // none. For example, "Com2: request DC   012 not announced" fills all three, while "terminals
  // 12" or a five-letter code fills none.
  for (const auto& c : cases) EXPECT_EQ(FieldsOf(c.text), c.fields) << c.text;
}

TEST(SetupCheck, MetricsAddressMustBeHostAndPort) {
  struct Case {
    const char* address;
    bool ok;
  } cases[] = {
      {"127.0.0.1:9101", true}, {"localhost:0", true},      {"[::1]:9101", true},        {"metrics-box.lan:65535", true},
      {"9101", false},          {":9101", false},           {"127.0.0.1:", false},       {"127.0.0.1:65536", false},
      {"127.0.0.1:91a", false}, {"::1:9101", false},        {"host name:9101", false},   {"127.0.0.1:-1", false},
  };
  for (const auto& c : cases) {
    std::string reason;
    // A host, a colon and a decimal port from 0 to 65535 are required: 65535 passes, while 65536
    // and -1 fail. An IPv6 host needs brackets, so "[::1]:9101" passes and "::1:9101" fails.
    EXPECT_EQ(ParseHostPort(c.address, reason), c.ok) << c.address;
    // The reason must be empty exactly when the address passes.
    EXPECT_EQ(reason.empty(), c.ok) << c.address << ": a refusal says why";
  }
}

TEST(StatusText, NamesLinesPollingAndLostWithTerminalsAndRequests) {
  struct Case {
    std::vector<LineState> lines;
    size_t terminals;
    int64_t waiting;
    const char* text;
  } cases[] = {
      {{{"Com1", true}, {"Com2", true}}, 32, 0, "Com1 Com2 polling, 32 terminals, 0 requests waiting"},
      {{{"Com1", true}, {"Com2", false}}, 2, 1, "Com1 polling, Com2 lost, 2 terminals, 1 request waiting"},
      {{{"COM3", false}}, 1, -1, "COM3 lost, 1 terminal"},
      {{}, 0, 0, "no lines, 0 terminals, 0 requests waiting"},
  };
  // A negative waiting count drops the requests part, as in "COM3 lost, 1 terminal". A count of
  // one takes the singular, and an empty line list reads "no lines".
  for (const auto& c : cases) EXPECT_EQ(StatusText(c.lines, c.terminals, c.waiting), c.text);
}

}  // namespace
}  // namespace platform::service
