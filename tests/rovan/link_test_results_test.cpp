// The link test's verdicts, counting, rates and saved records.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/cp936.h"
#include "platform/exchange_files.h"
#include "rovan/hub/test_results.h"
#include "rovan/link/link_test.h"
#include "tests/support/bytes.h"
#include "tests/support/fake_link.h"
#include "tests/support/temp_folder.h"

namespace rovan {
namespace {

TEST(LinkTestRun, ShortRepliesTellWhichWayTheFrameWasDamaged) {
  testing_support::FakeLinkFixture f;
  struct Case {
    const char* name;
    std::string reply;
    int code;
  };
  // Replies are judged for terminal 4 and expected sequence 9: no reply is a time-out, and an echo
  // of sequence 8 counts as damaged.
  const Case cases[] = {
      {"silence", "", kTestTimeOut},
      {"a short accepted reply", tools::CommandOnly(4, 2), kShortAccepted},
      {"a short damaged reply", testing_support::Hex("00 04 FB 02 77 FF"), kShortRejected},
      {"the echo", TestFrame(4, 9), kEchoIntact},
      {"an echo of another sequence", TestFrame(4, 8), kEchoDamaged},
  };
  // Terminal 4 and sequence 9 are passed to match TestFrame(4, 9) in the cases.
  for (const auto& c : cases) EXPECT_EQ(LinkTestRun::EvalTestReply(f.link, 4, c.reply, 9), c.code) << c.name;
}

TEST(TestResults, EachCodeCountsInItsColumnsAndTheRatesAreCut) {
  struct Case {
    std::vector<int> codes;
    std::array<std::string, 7> columns;
  };
  // Rates are cut, not rounded: two of three in the fourth case shows 66.66%, not 66.67%.
  const Case cases[] = {
      {{5, 5, 5}, {"3", "0", "0%", "3", "0", "0", "0%"}},
      {{5, 5, 17}, {"3", "0", "0%", "3", "0", "1", "33.33%"}},
      {{6, 5}, {"2", "1", "50%", "2", "0", "0", "0%"}},
      {{10, 9, 5}, {"3", "1", "33.33%", "3", "2", "0", "66.66%"}},
      {{17, 17}, {"2", "0", "0%", "2", "0", "2", "100%"}},
  };
  for (const auto& c : cases) {
    TestCounters counters;
    for (int code : c.codes) CountTestResult(counters, code);
    EXPECT_EQ(TestColumns(counters), c.columns) << "first code " << c.codes[0];
  }
  // 101 of 200 is exactly 50.5% and shows no trailing zero; 1 of 7 is 14.2857… and is cut to
  // 14.28%.
  EXPECT_EQ(CutRate(101, 200), "50.5%");
  EXPECT_EQ(CutRate(1, 7), "14.28%");
}

TEST(TestResults, RecordsOfADayAreNumberedOnPast99) {
  std::tm day{};
  // tm_year counts from 1900 and tm_mon from 0, so 11 shows as month 12 in the prefix.
  day.tm_year = 2026 - 1900;
  day.tm_mon = 11;
  day.tm_mday = 12;
  std::string prefix = TestRecordPrefix(day);
  EXPECT_EQ(prefix, "测试记录2026-12-12");
  struct Case {
    const char* name;
    std::vector<std::string> files;
    int next;
  };
  // The next number is one past the highest of this day's .html records, whatever the letter case
  // of the extension; other days and other extensions do not count, and numbering goes past 99 to
  // three digits.
  const Case cases[] = {
      {"none yet", {}, 1},
      {"two", {prefix + "第01.html", prefix + "第02.html"}, 3},
      {"letter case of the extension ignored", {prefix + "第04.HTML"}, 5},
      {"another day and other files ignored", {"测试记录2026-12-11第07.html", prefix + "第09.txt"}, 1},
      {"99 then 100", {prefix + "第99.html", prefix + "第100.html"}, 101},
  };
  for (const auto& c : cases) EXPECT_EQ(NextTestRecordNumber(c.files, prefix), c.next) << c.name;
  // Numbers are padded to two digits and grow wider once they pass 99.
  EXPECT_EQ(TestRecordFileName(prefix, 1), prefix + "第01.html");
  EXPECT_EQ(TestRecordFileName(prefix, 100), prefix + "第100.html");
}

TEST(TestResults, SavingTwiceWritesTheFirstAndSecondRecordOfTheDay) {
  testing_support::TempFolder base;
  std::tm day{};
  day.tm_year = 2026 - 1900;
  day.tm_mon = 0;
  day.tm_mday = 5;
  std::vector<std::array<std::string, 8>> rows = {{"001", "3", "0", "0%", "3", "0", "1", "33.33%"}};
  // Each save takes the next free number in the folder, so a second save of the same day gets 02.
  std::string first = SaveTestRecord(base.Path(), day, rows);
  std::string second = SaveTestRecord(base.Path(), day, rows);
  EXPECT_EQ(std::filesystem::path(first).filename().string(), "测试记录2026-01-05第01.html");
  EXPECT_EQ(std::filesystem::path(second).filename().string(), "测试记录2026-01-05第02.html");
  // The record is read back from the 测试数据 folder below the base and decoded from CP936.
  auto lines = platform::ReadLines(base.Path() + "/测试数据", "测试记录2026-01-05第02.html");
  ASSERT_TRUE(lines && lines->size() > 3);
  EXPECT_EQ(platform::Cp936ToUtf8((*lines)[0]),
            "<h3 align=\"center\"><font COLOR=\"#A0A099\">测试记录</font></h3><h5 align=\"center\"><font "
            "COLOR=\"#A0A099\">2026-01-05第02</font></h5>");
  std::string page;
  for (const auto& line : *lines) page += platform::Cp936ToUtf8(line);
  EXPECT_NE(page.find("<th rowspan=\"2\">机号</th><th colspan=\"3\">已发送</th>"), std::string::npos);
  EXPECT_NE(page.find("<td align=\"center\">33.33%</td>"), std::string::npos);

  std::filesystem::create_directories(base.Path() + "/blocked");
  // Readable but not writable; skipped as root, since root is not held back by these permission
  // bits.
  std::filesystem::permissions(base.Path() + "/blocked", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  if (geteuid() != 0) {
    EXPECT_THROW(SaveTestRecord(base.Path() + "/blocked", day, rows), std::runtime_error) << "Cannot create ...";
  }
}

}  // namespace
}  // namespace rovan
