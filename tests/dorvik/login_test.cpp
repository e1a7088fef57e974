// Dorvik's login and administrator-password lines and windows, offscreen.
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "dorvik/ui/login_files.h"
#include "dorvik/ui/login_windows.h"
#include "platform/exchange_files.h"
#include "tests/support/temp_folder.h"

namespace dorvik {
namespace {

// The name is filled with blanks to four characters and the password to eight, with one blank
// between: "a" and "pw" give "a", three blanks, the separator, "pw" and six blanks. Values that
// are already longer are kept whole. The administrator line is the password alone filled to eight,
// so an empty one is eight blanks.
TEST(DorvikLogin, TheLinesArePaddedAndNeverCut) {
  EXPECT_EQ(LoginRequestLine("a", "pw"), "a    pw      ") << "one character, three fill blanks, the separator";
  EXPECT_EQ(LoginRequestLine("abcd", "12345678"), "abcd 12345678");
  EXPECT_EQ(LoginRequestLine("abcdef", "123456789"), "abcdef 123456789");
  EXPECT_EQ(AdministratorPasswordLine(""), "        ");
  EXPECT_EQ(AdministratorPasswordLine("1234"), "1234    ");
}

TEST(DorvikLogin, TheVerdictIsTheFirstLineOfDlTxt) {
  testing_support::TempFolder folder;
  // DL.txt is read from the given folder. No file gives NoAnswer, a first line "1" gives Accepted,
  // and "0" or a file with no lines gives Refused.
  EXPECT_EQ(ReadLoginVerdict(folder.Path()), LoginVerdict::NoAnswer) << "no file: nothing happens";
  platform::WriteLines(folder.Path(), "DL.txt", {"1"});
  EXPECT_EQ(ReadLoginVerdict(folder.Path()), LoginVerdict::Accepted);
  platform::WriteLines(folder.Path(), "DL.txt", {"0"});
  EXPECT_EQ(ReadLoginVerdict(folder.Path()), LoginVerdict::Refused);
  platform::WriteLines(folder.Path(), "DL.txt", {});
  EXPECT_EQ(ReadLoginVerdict(folder.Path()), LoginVerdict::Refused);
}

TEST(DorvikLogin, TheWindowsAskAsTheOperatorTypes) {
  TForm2 login;
  EXPECT_EQ(login.size(), QSize(311, 167));
  login.show();
  QSignalSpy asked(&login, &TForm2::loginRequested);
  QTest::keyClicks(login.Edit1, "ab");
  // Enter in the name field raises nothing. The two signals come from Enter in the password field
  // and from the button, and the first carries the name, then the password.
  QTest::keyClick(login.Edit1, Qt::Key_Return);
  QTest::keyClicks(login.Edit2, "1234");
  QTest::keyClick(login.Edit2, Qt::Key_Return);
  login.Button1->click();
  ASSERT_EQ(asked.count(), 2) << "Enter in the password field and the button";
  EXPECT_EQ(asked[0][0].toString(), "ab");
  EXPECT_EQ(asked[0][1].toString(), "1234");
  QTest::keyClick(&login, Qt::Key_Escape);
  EXPECT_TRUE(login.isVisible()) << "Escape does not leave the login";
  login.EmptyFields();
  EXPECT_TRUE(login.Edit1->text().isEmpty() && login.Edit2->text().isEmpty());

  TForm1 password;
  EXPECT_EQ(password.size(), QSize(273, 171));
  EXPECT_EQ(password.windowTitle(), QString::fromUtf8("修改管理员密码"));
  QSignalSpy saved(&password, &TForm1::saveRequested);
  QTest::keyClicks(password.Edit1, "1234567890");
  EXPECT_EQ(password.Edit1->text(), "12345678") << "eight characters at most";
  // Enter in the password field asks for a save, as Enter does in the login window.
  QTest::keyClick(password.Edit1, Qt::Key_Return);
  EXPECT_EQ(saved.count(), 1);
}

}  // namespace
}  // namespace dorvik
