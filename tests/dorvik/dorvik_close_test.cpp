// Closing the real dorvik in every state it can be in: idle, writing a
// request file, downloading, testing the link, refreshing the station list.
// Closed by host message 16 (WM_CLOSE) or by SIGTERM, with more host
// messages right behind the close; each time it exits 0 within 2 s and no
// sanitizer has anything to say.
#include <signal.h>

#include <functional>

#include "dorvik/station/station_frames.h"
#include "tests/dorvik/dorvik_process_fixture.h"
#include "tests/support/fault_injection.h"

namespace dorvik {
namespace {

using testing_support::ChildProcess;
using testing_support::ScopedFaults;

bool Sent(tools::StationSimulator& sim, const std::string& frame) {
  for (const auto& unit : sim.rawFromDorvik) {
    if (unit == frame) return true;
  }
  return false;
}

class DorvikClose : public DorvikProcess {
 public:
  // What a state needs before dorvik starts, and how to bring it there.
  struct State {
    const char* name;
    std::function<void(DorvikClose&)> prepare;
    std::function<bool(DorvikClose&, ChildProcess&, tools::StationSimLine&)> reach;
  };
  std::string FaultLog() const { return root.Path() + "/faults.log"; }
};

TEST_F(DorvikClose, EveryStateEndsWithinTwoSecondsCleanly) {
  const State states[] = {
      {"idle", nullptr,
       [](DorvikClose&, ChildProcess&, tools::StationSimLine& station) {
         return station.WaitFor([](tools::StationSimulator& sim) { return sim.Find(7)->polls >= 3; }, 5000);
       }},
      // The request file's rename is held up for 500 ms; the close comes
      // while the receive thread is inside it.
      {"delivering a request", nullptr,
       [](DorvikClose& test, ChildProcess&, tools::StationSimLine& station) {
         station.With([](tools::StationSimulator& sim) { sim.Find(7)->requests.push_back({"ZDCX", "000000000012", 54}); });
         for (int i = 0; i < 500; ++i) {
           if (ReadAll(test.FaultLog()).find("rename") != std::string::npos) return true;
           std::this_thread::sleep_for(std::chrono::milliseconds(5));
         }
         return false;
       }},
      // 400 categories take a minute on the radio.
      {"downloading",
       [](DorvikClose& test) {
         std::vector<std::string> rows;
         char row[16];
         for (int i = 1; i <= 400; ++i) {
           std::snprintf(row, sizeof row, "%03dDish%06d", i, i);
           rows.push_back(row);
         }
         platform::WriteLines(test.Txt(), "菜品类别表.txt", rows);
         setenv("DORVIK_DEMO_DOWNLOAD", "7:CLB", 1);
       },
       [](DorvikClose& test, ChildProcess& dorvik, tools::StationSimLine& station) {
         if (!test.Post(dorvik, 12) || !test.AwaitHost(11, 5000) || !test.Post(dorvik, 11)) return false;
         return station.WaitFor([](tools::StationSimulator& sim) { return sim.records.size() >= 2; }, 10000);
       }},
      {"testing the link", [](DorvikClose&) { setenv("DORVIK_DEMO_TEST", "7", 1); },
       [](DorvikClose& test, ChildProcess& dorvik, tools::StationSimLine& station) {
         if (!test.Post(dorvik, 12)) return false;
         return station.WaitFor([](tools::StationSimulator& sim) { return Count(sim.Find(7)->received, "TXCS") >= 1; }, 5000);
       }},
      {"refreshing the station list", nullptr,
       [](DorvikClose& test, ChildProcess& dorvik, tools::StationSimLine& station) {
         if (!test.Post(dorvik, 12)) return false;
         return station.WaitFor([](tools::StationSimulator& sim) { return Sent(sim, QueryBeginFrame()); }, 5000);
       }},
  };
  for (const auto& state : states) {
    for (bool bySignal : {false, true}) {
      std::string name = std::string(state.name) + (bySignal ? ", SIGTERM" : ", host message 16");
      SCOPED_TRACE(name);
      unsetenv("DORVIK_DEMO_DOWNLOAD");
      unsetenv("DORVIK_DEMO_TEST");
      std::filesystem::remove(FaultLog());
      if (state.prepare) state.prepare(*this);
      ScopedFaults faults("rename:T1.txt:stall=500", FaultLog());
      auto line = StationWithTerminal7();
      auto dorvik = StartDorvik();
      ASSERT_TRUE(state.reach(*this, *dorvik, *line)) << ReadAll(Output());

      auto closing = std::chrono::steady_clock::now();
      if (bySignal) {
        ASSERT_EQ(kill(dorvik->Pid(), SIGTERM), 0);
      } else {
        ASSERT_TRUE(platform::PostHostMessage(dorvik->Pid(), {platform::kWmClose, 0, 0}));
      }
      // What a host may still have in flight: a reply, a short message, a
      // show, a download permission, a login verdict.
      for (int64_t kind : {1, 0, 12, 11, 10, 1}) Post(*dorvik, kind);
      auto code = dorvik->WaitExit(5000);
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closing);
      EXPECT_EQ(code, 0) << ReadAll(Output());
      EXPECT_LT(took.count(), 2000);
      EXPECT_FALSE(SanitizerReport(ReadAll(Output()))) << ReadAll(Output());
      while (auto late = host->Receive(100)) {
        EXPECT_FALSE(late->message == platform::kWmHost && late->lParam == 1) << "a request notice after the close";
      }
    }
  }
}

}  // namespace
}  // namespace dorvik
