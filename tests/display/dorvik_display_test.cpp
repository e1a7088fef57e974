// The real dorvik on a bare X server (no window manager), as a kiosk runs
// it: the main window waits for a login whatever the host asks, and the
// host's close or SIGTERM ends it within 2 s while its windows are up.
#include <signal.h>

#include "tests/dorvik/dorvik_process_fixture.h"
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

}  // namespace
}  // namespace dorvik
