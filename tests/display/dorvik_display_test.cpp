// The real dorvik on a bare X server (no window manager), as a kiosk runs
// it: the main window waits for a login whatever the host asks, the host's
// close or SIGTERM ends it within 2 s while its windows are up, and a
// warning that waits for the operator does not stop the service watchdog.
#include <signal.h>

#include <algorithm>

#include "tests/dorvik/dorvik_process_fixture.h"
#include "tests/service/datagram_listener.h"
#include "tests/support/x_windows.h"

namespace dorvik {
namespace {

using testing_support::Showing;
using testing_support::ShownTitles;
using testing_support::WaitUntil;

constexpr char kMainTitle[] = "无线点菜机管理";
constexpr int kMainWidth = 600;  // the stand-in tile has the tray's title and is small

class DorvikOnADisplay : public DorvikProcess {
 protected:
  DorvikOnADisplay() {
    unsetenv("QT_QPA_PLATFORM");
    setenv("DORVIK_DEMO_LOGIN", "0001:pw", 1);
  }
  // The operator's login (sent by the demonstration hook) accepted.
  bool AcceptLogin(testing_support::ChildProcess& dorvik) {
    if (!AwaitHost(10, 10000)) return false;
    platform::WriteLines(Txt(), "DL.txt", {"1"});
    return Post(dorvik, 10);
  }
};

TEST_F(DorvikOnADisplay, WithoutAWindowManagerTheMainWindowWaitsForALogin) {
  auto line = StationWithTerminal7();
  auto dorvik = StartDorvik();
  ASSERT_GE(WaitUntil([] { return Showing("无线点菜机管理软件"); }, 10000), 0) << "the tile standing in for the tray icon; "
                                                                             << ShownTitles();
  EXPECT_FALSE(Showing(kMainTitle, kMainWidth)) << ShownTitles();

  ASSERT_TRUE(Post(*dorvik, 12));
  ASSERT_GE(WaitUntil([] { return Showing("登录"); }, 10000), 0) << ShownTitles();
  ASSERT_TRUE(Post(*dorvik, 12)) << "the host asks again while the login is up";
  EXPECT_LT(WaitUntil([] { return Showing(kMainTitle, kMainWidth); }, 1000), 0) << "shown before a login: " << ShownTitles();

  ASSERT_TRUE(AcceptLogin(*dorvik));
  EXPECT_GE(WaitUntil([] { return Showing(kMainTitle, kMainWidth) && !Showing("登录"); }, 10000), 0) << ShownTitles();
}

// Its window shown and logged in, as in a restaurant: the close must not be
// taken for the operator's, which only hides the window.
TEST_F(DorvikOnADisplay, TheHostsCloseAndSigtermEndItWithinTwoSeconds) {
  for (bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "host message 16");
    auto line = StationWithTerminal7();
    auto dorvik = StartDorvik();
    ASSERT_TRUE(Post(*dorvik, 12));
    ASSERT_TRUE(AcceptLogin(*dorvik));
    ASSERT_GE(WaitUntil([] { return Showing(kMainTitle, kMainWidth); }, 10000), 0) << ShownTitles();

    auto closing = std::chrono::steady_clock::now();
    if (bySignal) {
      ASSERT_EQ(kill(dorvik->Pid(), SIGTERM), 0);
    } else {
      ASSERT_TRUE(platform::PostHostMessage(dorvik->Pid(), {platform::kWmClose, 0, 0}));
    }
    auto code = dorvik->WaitExit(10000);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closing).count();
    std::cout << "dorvik ended " << took << " ms after the " << (bySignal ? "signal" : "close") << std::endl;
    ASSERT_TRUE(code.has_value()) << "still running 10 s later; " << ReadAll(Output());
    EXPECT_EQ(*code, 0) << ReadAll(Output());
    EXPECT_LT(took, 2000);
    EXPECT_EQ(Trace().find("125 end"), std::string::npos) << "the close was taken for the operator's";
    EXPECT_FALSE(SanitizerReport(ReadAll(Output()))) << ReadAll(Output());
  }
}

// As a systemd service with a display: the station says its settings are
// lost, and the warning waits for the operator's click on the receive
// thread. Nobody clicks; the service manager must still hear its pings (a
// thread that waits for the operator is not stuck), or it would abort
// dorvik one watchdog interval later.
TEST_F(DorvikOnADisplay, TheStationLostWarningWaitingForTheOperatorKeepsTheWatchdogPinging) {
  constexpr int kWatchdogMs = 1000;
  testing_support::DatagramListener notify(root.Path() + "/notify");
  ASSERT_TRUE(notify.Bound());
  setenv("NOTIFY_SOCKET", notify.Path().c_str(), 1);
  setenv("WATCHDOG_USEC", std::to_string(kWatchdogMs * 1000).c_str(), 1);
  unsetenv("WATCHDOG_PID");
  struct Unset {
    ~Unset() {
      unsetenv("NOTIFY_SOCKET");
      unsetenv("WATCHDOG_USEC");
    }
  } unset;
  auto line = StationWithTerminal7();
  auto dorvik = StartDorvik();
  ASSERT_TRUE(notify.ReceiveHolding("READY=1", 15000)) << ReadAll(Output());

  std::string lost;
  line->With([&](tools::StationSimulator& sim) { lost = sim.StationLost(); });
  line->Send(lost);
  ASSERT_GE(WaitUntil([] { return Showing("警告"); }, 10000), 0) << ShownTitles() << ReadAll(Output());

  // Four watchdog intervals with the warning up: pings at half the
  // interval all along, and no thread is named stuck.
  auto last = std::chrono::steady_clock::now();
  auto until = last + std::chrono::milliseconds(4 * kWatchdogMs);
  double longestGap = 0;
  std::string stalled;
  int pings = 0;
  while (std::chrono::steady_clock::now() < until) {
    auto datagram = notify.Receive(100);
    if (!datagram) continue;
    if (datagram->text.rfind("STATUS=stalled", 0) == 0) stalled = datagram->text;
    if (datagram->text != "WATCHDOG=1") continue;
    ++pings;
    longestGap = std::max(longestGap, std::chrono::duration<double, std::milli>(datagram->at - last).count());
    last = datagram->at;
  }
  longestGap = std::max(longestGap, std::chrono::duration<double, std::milli>(until - last).count());
  EXPECT_TRUE(Showing("警告")) << "the warning still waits for the operator; " << ShownTitles();
  EXPECT_EQ(stalled, "") << ReadAll(Output());
  EXPECT_GE(pings, 5);
  EXPECT_LT(longestGap, 1.5 * kWatchdogMs) << "the pings stopped while the warning was up\n" << ReadAll(Output());

  // The close releases the waiting receive thread and ends dorvik as usual.
  ASSERT_TRUE(platform::PostHostMessage(dorvik->Pid(), {platform::kWmClose, 0, 0}));
  EXPECT_EQ(dorvik->WaitExit(10000), 0) << ReadAll(Output());
  EXPECT_FALSE(SanitizerReport(ReadAll(Output()))) << ReadAll(Output());
}

// The host answers its request while the station-lost warning holds the
// receive thread, so the request queued behind it waits for that thread.
// The host's close releases it: the host that closed dorvik hears no
// further notice and T1.txt keeps the request it answered. Which thread
// comes first is a race, hence a few rounds.
TEST_F(DorvikOnADisplay, ARequestHeldByTheStationLostWarningIsNotHandedOverAfterTheClose) {
  for (int round = 0; round < 4 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    platform::RemoveFile(Txt(), "R1.txt");
    while (host->Receive(1)) {
    }
    auto line = StationWithTerminal7();
    auto dorvik = StartDorvik();
    std::string burst, lost;
    line->With([&](tools::StationSimulator& sim) {
      burst = RequestFrames(sim, 7, "KT  ", "0011" "01" "00004") + RequestFrames(sim, 7, "KT  ", "0022" "01" "00004");
      lost = sim.StationLost();
    });
    line->Send(burst);
    ASSERT_TRUE(AwaitHost(1, 5000)) << ReadAll(Output());
    ASSERT_GE(WaitUntil([&] { return Trace().find("waits: the host has not answered") != std::string::npos; }, 5000), 0)
        << "the second request is queued";
    line->Send(lost);
    ASSERT_GE(WaitUntil([] { return Showing("警告"); }, 10000), 0) << ShownTitles() << ReadAll(Output());

    platform::WriteLines(Txt(), "R1.txt", {"KT   007", "OPENED 11"});
    ASSERT_TRUE(Post(*dorvik, 1));
    ASSERT_TRUE(line->WaitFor([](tools::StationSimulator& sim) { return Count(sim.Find(7)->received, "FHJS") >= 1; },
                              5000));
    EXPECT_FALSE(AwaitHost(1, 500)) << "the next request waits for the receive thread";

    ASSERT_TRUE(platform::PostHostMessage(dorvik->Pid(), {platform::kWmClose, 0, 0}));
    EXPECT_EQ(dorvik->WaitExit(10000), 0) << ReadAll(Output());
    while (auto late = host->Receive(300)) {
      EXPECT_NE(late->message, platform::kWmHost) << "a notice after the close: " << late->wParam << " " << late->lParam;
    }
    EXPECT_EQ(platform::ReadFileBytes(Txt(), "T1.txt"), std::string("KT   007\r\n0011 01 00004\r\n")) << "handed over at the close";
    EXPECT_FALSE(SanitizerReport(ReadAll(Output()))) << ReadAll(Output());
  }
}

}  // namespace
}  // namespace dorvik
