// The operator login offscreen: the request line, the host's verdicts, the
// time limit, and the ways the window can and cannot be left.
#include "rovan/login/login_window.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/clock.h"
#include "platform/exchange_files.h"
#include "platform/host_messages.h"
#include "tests/support/temp_folder.h"

namespace rovan {
namespace {

class RecordingHost final : public IHostNotifier {
 public:
  // Keeps every post and reports it delivered.
  bool PostToHost(uint32_t message, int64_t wParam, int64_t lParam) override {
    posts.push_back({message, wParam, lParam});
    return true;
  }
  std::vector<platform::HostMessage> posts;
};

TEST(LoginExchange, TheRequestLinePadsTheNumberToFive) {
  struct Case {
    const char* number;
    const char* password;
    const char* line;
  };
  // The number is padded with blanks to five characters before the password: an empty number gives
  // five blanks, an empty password leaves the padding at the end.
  const Case cases[] = {
      {"12", "1234", "12   1234"},
      {"1234", "pw", "1234 pw"},
      {"", "secret", "     secret"},
      {"7", "", "7    "},
  };
  for (const auto& c : cases) EXPECT_EQ(LoginRequestLine(c.number, c.password), c.line) << c.number;
}

TEST(LoginExchange, OnlyAFirstLineOf1Accepts) {
  testing_support::TempFolder folder;
  ExchangeFolder exchange(folder.Path());
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> file;
    LoginState state;
  };
  // Only a first line of exactly "1" accepts; later lines are ignored, and a trailing blank, an
  // empty file or no file at all refuse.
  const Case cases[] = {
      {"accepted", std::vector<std::string>{"1", "extra"}, LoginState::Accepted},
      {"refused", std::vector<std::string>{"0"}, LoginState::Refused},
      {"1 with a blank", std::vector<std::string>{"1 "}, LoginState::Refused},
      {"empty file", std::vector<std::string>{}, LoginState::Refused},
      {"missing file", std::nullopt, LoginState::Refused},
  };
  for (const auto& c : cases) {
    // Removed first so that a file from the previous case cannot answer this one.
    platform::RemoveFile(folder.Path(), "DL.Txt");
    if (c.file) platform::WriteLines(folder.Path(), "DL.Txt", *c.file);
    EXPECT_EQ(ReadLoginAnswer(exchange), c.state) << c.name;
  }
}

class LoginWindowTest : public ::testing::Test {
 protected:
  // The exchange folder is TXT below the temporary folder; messages are recorded instead of shown,
  // and the limit is cut to 60 ms to keep the time-out tests short.
  LoginWindowTest() : window(host, ExchangeFolder(folder.Path() + "/TXT"), folder.Path()) {
    window.showMessage = [this](const QString& text, const QString& caption) {
      messages.push_back((caption + ":" + text).toStdString());
    };
    window.answerLimitMs = 60;
    window.show();
  }
  std::string Txt() const { return folder.Path() + "/TXT"; }
  // Writes the verdict as the host would, then has the window read it at once rather than waiting
  // for it to look.
  void Answer(const std::string& verdict) {
    platform::WriteLines(Txt(), "DL.Txt", {verdict});
    window.ReadLoginAnswer();
  }

  testing_support::TempFolder folder;
  RecordingHost host;
  Tlogin window;
  std::vector<std::string> messages;
};

TEST_F(LoginWindowTest, TheRequestGoesToTheHostAndAnAcceptanceClosesTheWindow) {
  // A stale DLA.Txt is left there to prove that a new request removes it.
  platform::WriteLines(Txt(), "DLA.Txt", {"stale"});
  QTest::keyClicks(window.com_gh, "12a34b5");
  // Only digits are kept, up to four of them.
  EXPECT_EQ(window.com_gh->text(), "1234") << "four digits only";
  window.pass->setText("pw");
  window.Bit_ok->click();
  EXPECT_EQ(platform::ReadLines(Txt(), "DL.Txt"), std::vector<std::string>{"1234 pw"});
  EXPECT_FALSE(platform::FindFile(Txt(), "DLA.Txt").has_value());
  ASSERT_EQ(host.posts.size(), 1u);
  // The request is announced by exactly one post with these values.
  EXPECT_EQ(host.posts[0], (platform::HostMessage{0x500, 0, 10}));
  EXPECT_FALSE(window.Bit_ok->isEnabled()) << "while the answer is awaited";
  window.Bit_ok->click();
  EXPECT_EQ(host.posts.size(), 1u) << "a second OK meanwhile is ignored";

  Answer("1");
  EXPECT_EQ(window.result(), QDialog::Accepted);
  EXPECT_FALSE(window.isVisible());
  EXPECT_TRUE(messages.empty());
}

TEST_F(LoginWindowTest, ARefusalOrNoAnswerSaysSoAndTheWindowStays) {
  window.Bit_ok->click();
  Answer("0");
  EXPECT_EQ(messages, std::vector<std::string>{"提示:密码错误!"});
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(window.Bit_ok->isEnabled());

  window.Bit_ok->click();  // the host never answers
  // Waits past the limit so the window's timer runs out and the login is refused.
  QTest::qWait(window.answerLimitMs + 100);
  EXPECT_EQ(messages.size(), 2u);
  EXPECT_EQ(window.State(), LoginState::Refused);
  EXPECT_TRUE(window.isVisible());
  Answer("1");
  EXPECT_TRUE(window.isVisible()) << "an answer after the limit counts for nothing";
}

// The timer may wake a little early; the time since the request decides. A
// virtual clock plays a wake 50 ms before the limit and one at the limit.
TEST_F(LoginWindowTest, TheLimitIsNeverEarly) {
  // The virtual clock gives the check exactly the chosen time since the request, whenever the
  // timer actually wakes.
  platform::VirtualClock clock;
  window.clock = &clock;
  window.answerLimitMs = kLoginAnswerLimitMs;
  struct Case {
    const char* name;
    double answerAfterMs;
    LoginState state;
  };
  const Case cases[] = {
      {"answered at the limit", kLoginAnswerLimitMs, LoginState::Refused},
      {"answered 50 ms before the limit", kLoginAnswerLimitMs - 50, LoginState::Accepted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    messages.clear();
    window.Bit_ok->click();
    clock.Advance(c.answerAfterMs);
    // Run 50 ms early, the check leaves the login open and the later answer accepts it; run at the
    // limit, it refuses and shows a message.
    window.CheckAnswerLimit();  // the timer wakes, early or on time
    Answer("1");
    EXPECT_EQ(window.State(), c.state);
    EXPECT_EQ(messages.empty(), c.state == LoginState::Accepted);
  }
}

// DL.Txt is an exchange file like any other: CP936, and never announced
// unless written (the host would judge the previous operator's line).
TEST_F(LoginWindowTest, TheLoginFileIsCp936AndAFileThatCannotBeWrittenIsNotAnnounced) {
  QTest::keyClicks(window.com_gh, "7");
  window.pass->setText(QString::fromUtf8("密码"));
  window.Bit_ok->click();
  // The file holds the number padded to five, the password as CP936 bytes rather than UTF-8, and a
  // CRLF ending.
  EXPECT_EQ(platform::ReadFileBytes(Txt(), "DL.Txt"), std::string("7    \xC3\xDC\xC2\xEB\r\n"));
  Answer("0");
  ASSERT_EQ(host.posts.size(), 1u);

  // A non-empty directory where the temporary file would go makes the write fail, so no new notice
  // may go to the host.
  std::filesystem::create_directories(Txt() + "/.DL.Txt.tmp/x");
  window.Bit_ok->click();
  EXPECT_EQ(host.posts.size(), 1u) << "no notice for the old file";
  EXPECT_EQ(messages.back(), "错误:DL.Txt 不能写入！");
  EXPECT_TRUE(window.Bit_ok->isEnabled());
  EXPECT_TRUE(window.isVisible());
}

TEST_F(LoginWindowTest, OnlyTheExitButtonLeavesWithoutALogin) {
  // Closing, Escape and Alt+F4 must all leave the window open.
  EXPECT_FALSE(window.Bit_xg->isVisible());
  window.close();
  QTest::keyClick(&window, Qt::Key_Escape);
  QTest::keyClick(&window, Qt::Key_F4, Qt::AltModifier);
  EXPECT_TRUE(window.isVisible());
  QSignalSpy exit(&window, &Tlogin::exitRequested);
  window.Bit_exit->click();
  EXPECT_EQ(exit.count(), 1);
  EXPECT_FALSE(window.isVisible());
}

TEST(LoginWindow, AnAnimationFileThatCannotBePlayedLeavesThePicture) {
  testing_support::TempFolder folder;
  // Sixteen bytes that only begin like an AVI, so the animation cannot be played.
  platform::WriteFileBytes(folder.Path(), "animate.AVI", std::string("RIFF\x10\x00\x00\x00" "AVI LIST", 16));
  RecordingHost host;
  Tlogin window(host, ExchangeFolder(folder.Path() + "/TXT"), folder.Path());
  EXPECT_FALSE(window.Animated());
  EXPECT_FALSE(window.Animate1->pixmap().isNull());
}

}  // namespace
}  // namespace rovan
