// The demonstration host answers like a back end; the main job shows these.
#include "tools/demo-host/demo_restaurant.h"

#include <gtest/gtest.h>

#include "platform/cp936.h"
#include "platform/exchange_files.h"
#include "tests/support/temp_folder.h"

namespace tools {
namespace {

using platform::Utf8ToCp936;

TEST(DemoRestaurant, AnswersEchoTheHeaderAndServeEachCode) {
  auto kt = AnswerRequest({"KT   007", "0012 01 00004"});
  ASSERT_GE(kt.size(), 3u);
  EXPECT_EQ(kt[0], "KT   007");
  EXPECT_EQ(kt[2], Utf8ToCp936("台号: ") + "12");

  auto order = AnswerRequest({"DC   001", "0012    00002 0001 less spicy   01 1 12:30:10"});
  EXPECT_EQ(order[2], Utf8ToCp936("麻婆豆腐") + " x1");
  // The Dorvik layout has wider fixed fields: twelve digits give table 18, and count "000002"
  // gives " x2".
  auto dorvikOrder = AnswerRequest(
      {"DC   007", "000000000018 000003 TIAO " + std::string(11, ' ') + "QingZhengLuYu 000002 01 0000068.00 0    01 01       "},
      RequestLayout::Dorvik);
  EXPECT_EQ(dorvikOrder[2], Utf8ToCp936("清蒸鲈鱼") + " x2");
  EXPECT_EQ(AnswerRequest({"ZDCX 007", "000000000018"}, RequestLayout::Dorvik)[1], Utf8ToCp936("台号: ") + "18");

  // Password 1234 is accepted, and the answer carries "1 " and the operator's name. A wrong
  // password gets a bare "0", and an empty request gets no lines.
  auto login = AnswerRequest({"DL   002", "terminal2  0001 1234    "});
  EXPECT_EQ(login[1], "1 " + Utf8ToCp936("张三"));
  auto refused = AnswerRequest({"DL   002", "terminal2  0001 9999    "});
  EXPECT_EQ(refused[1], "0");
  EXPECT_EQ(AnswerRequest({}).size(), 0u);
}

// Any non-blank operator field with password 1234 gives "1", with or without trailing spaces. A
// blank operator, a wrong password or no line gives "0".
TEST(DemoRestaurant, WindowLoginAcceptsAnyOperatorWithTheDemonstrationPassword) {
  EXPECT_EQ(AnswerWindowLogin({"1    1234"}), "1");
  EXPECT_EQ(AnswerWindowLogin({"0042 1234"}), "1");
  EXPECT_EQ(AnswerWindowLogin({"7    1234    "}), "1") << "dorvik pads the password";
  EXPECT_EQ(AnswerWindowLogin({"1    1235"}), "0");
  EXPECT_EQ(AnswerWindowLogin({"     1234"}), "0") << "no operator";
  EXPECT_EQ(AnswerWindowLogin({}), "0");
}

// The first file is checked byte for byte, including its CRLF line ends. The second file's first
// line must be CP936 bytes, not UTF-8.
TEST(DemoRestaurant, PreparesTheRegisterInTheSystemsEncoding) {
  testing_support::TempFolder folder;
  PrepareRovanRestaurant(folder.Path());
  EXPECT_EQ(platform::ReadFileBytes(folder.Path() + "/TXT", "基站.Txt"), "1  Com1\r\n2  Com2\r\n");
  EXPECT_EQ(platform::ReadLines(folder.Path() + "/TXT", "酒店名称.Txt")->front(), Utf8ToCp936("演示酒店"));
}

}  // namespace
}  // namespace tools
