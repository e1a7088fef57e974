// The real rovan on a bare X server (no window manager): the main window
// comes only with a login, the lock sends it back behind the tile that
// stands in for the tray icon, and the 2 s login limit is never early.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "tests/rovan/rovan_process_fixture.h"
#include "tests/support/x_windows.h"

namespace rovan {
namespace {

using testing_support::Showing;
using testing_support::ShownTitles;
using testing_support::WaitUntil;

constexpr char kTitle[] = "无线点菜机管理";
constexpr int kMainWidth = 600;
constexpr int kLimitMs = 2000;

class RovanOnADisplay : public RovanProcess {
 protected:
  RovanOnADisplay() {
    unsetenv("QT_QPA_PLATFORM");
    setenv("ROVAN_DEMO_LOGIN", "12:1234", 1);
    // Com1 is a pseudo-terminal nobody answers on: opened, so no box about it.
    line_ = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(line_);
    unlockpt(line_);
    std::filesystem::create_symlink(ptsname(line_), root.Path() + "/lines/COM1");
  }
  ~RovanOnADisplay() override {
    unsetenv("ROVAN_DEMO_LOGIN");
    close(line_);
  }
  // A click on the tray icon (here its stand-in), as the system delivers it.
  bool ClickTray(ChildProcess& rovan) { return platform::PostHostMessage(rovan.Pid(), {0x401, 0, 0x201}); }
  // The login request reached the host; the time it did.
  std::optional<std::chrono::steady_clock::time_point> AwaitLoginRequest() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = host->Receive(50);
      if (m && m->message == platform::kWmHost && m->lParam == 10) return std::chrono::steady_clock::now();
    }
    return std::nullopt;
  }

 private:
  int line_ = -1;
};

TEST_F(RovanOnADisplay, WithoutAWindowManagerTheMainWindowComesOnlyWithALogin) {
  auto rovan = StartRovan();
  ASSERT_TRUE(NextOf(platform::kWmHost)) << "announced";
  ASSERT_GE(WaitUntil([] { return Showing(kTitle); }, 10000), 0) << "the tile standing in for the tray icon";
  EXPECT_FALSE(Showing(kTitle, kMainWidth)) << ShownTitles();

  ASSERT_TRUE(ClickTray(*rovan));
  ASSERT_GE(WaitUntil([] { return Showing("请登录："); }, 10000), 0) << ShownTitles();
  auto asked = AwaitLoginRequest();
  ASSERT_TRUE(asked);
  EXPECT_FALSE(Showing(kTitle, kMainWidth)) << "shown before the login: " << ShownTitles();

  // Answered 50 ms before the limit: accepted.
  std::this_thread::sleep_until(*asked + std::chrono::milliseconds(kLimitMs - 50));
  platform::WriteLines(Txt(), "DL.Txt", {"1"});
  ASSERT_TRUE(platform::PostHostMessage(rovan->Pid(), {platform::kWmHost, 0, 10}));
  EXPECT_GE(WaitUntil([] { return Showing(kTitle, kMainWidth) && !Showing("请登录："); }, 10000), 0) << ShownTitles();
  EXPECT_FALSE(Showing("提示")) << "refused: the limit came early";

  // The lock's way (a minimise command): the window goes, the tile comes.
  ASSERT_TRUE(platform::PostHostMessage(rovan->Pid(), {0x112, 0xF020, 0}));
  EXPECT_GE(WaitUntil([] { return !Showing(kTitle, kMainWidth) && Showing(kTitle); }, 10000), 0) << ShownTitles();
  Close(*rovan, rovan->Pid());
}

// Unanswered, the refusal comes at the limit and not before it. The time is
// taken from the moment the request reached this host, a little after the
// limit started; the box is seen a little after it opens.
TEST_F(RovanOnADisplay, AnUnansweredLoginIsRefusedNoEarlierThanTheLimit) {
  auto rovan = StartRovan();
  ASSERT_TRUE(NextOf(platform::kWmHost));
  ASSERT_GE(WaitUntil([] { return Showing(kTitle); }, 10000), 0);
  ASSERT_TRUE(ClickTray(*rovan));
  auto asked = AwaitLoginRequest();
  ASSERT_TRUE(asked);
  ASSERT_GE(WaitUntil([] { return Showing("提示"); }, 10000), 0) << ShownTitles();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *asked).count();
  std::cout << "refused " << took << " ms after the request" << std::endl;
  EXPECT_GE(took, kLimitMs - 20);
  EXPECT_TRUE(Showing("请登录：")) << "the login stays for another try";
  EXPECT_FALSE(Showing(kTitle, kMainWidth));
  Close(*rovan, rovan->Pid());
}

}  // namespace
}  // namespace rovan
