// Dorvik's test tab: the picture formats, the counting by each tick, the
// saved page line by line, and the tab's refusals and ticks offscreen.
#include "dorvik/ui/test_tab.h"

#include <QTest>
#include <gtest/gtest.h>

#include "platform/cp936.h"
#include "platform/exchange_files.h"
#include "tests/support/temp_folder.h"

namespace dorvik {
namespace {

// "0" places always print a digit, "#" places only when the digit matters; the integer part grows
// past the picture, as 100 gives "100.00%", and a value that rounds to nothing under "##.##%"
// still prints "0%".
TEST(TestPictures, ZerosAlwaysShowAndHashesOnlyWhenSignificant) {
  struct Case {
    double value;
    const char* picture;
    const char* text;
  };
  const Case cases[] = {
      {0, "00.00%", "00.00%"},    {25, "00.00%", "25.00%"},   {100, "00.00%", "100.00%"},
      {3.3333, "00.00%", "03.33%"}, {66.6666, "00.00%", "66.67%"}, {25, "##.##%", "25%"},
      {33.3333, "##.##%", "33.33%"}, {50.5, "##.##%", "50.5%"},  {100, "##.##%", "100%"},
      {0, "##.##%", "0%"},         {0.004, "##.##%", "0%"},     {12.5, "0.0", "12.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatPicture(c.value, c.picture), c.text) << c.value << " " << c.picture;
}

TEST(TestCounting, EachTickCountsThePreviousFrame) {
  TestRow row;
  // kTestStarted marks a test with no frame yet, so this tick counts nothing.
  int result = CountTick(row, kTestStarted);
  EXPECT_EQ(row.sent, 0) << "the first tick counts nothing";
  // Each tick counts the frame sent at the tick before: two correct echoes give 2 sent and 2
  // received, with no errors or delays.
  for (int i = 0; i < 2; ++i) result = CountTick(row, kEchoCorrect);
  EXPECT_EQ(TestRowTexts(row), (std::array<std::string, 7>{"2", "0", "00.00%", "2", "0", "0", "0%"}));
  CountTick(row, kEchoCorrect);
  // Counted as a delay: the texts show 4 sent, 4 received, 1 delayed, and the last column 25%,
  // which is 1 of 4.
  CountTick(row, kEchoAwaited);  // no echo before this tick
  EXPECT_EQ(TestRowTexts(row), (std::array<std::string, 7>{"4", "0", "00.00%", "4", "0", "1", "25%"}));
  CountTick(row, kEchoWrong);
  EXPECT_EQ(row.wrong, 1);
  // Every counting tick returns kEchoAwaited, the state the next frame starts in; result last came
  // from a kEchoCorrect tick.
  EXPECT_EQ(result, kEchoAwaited);
}

TEST(TestPage, TheSavedPageLineByLine) {
  std::vector<std::array<std::string, 8>> rows = {{"机号", "发送总数", "发送错误", "发送误码率", "接收总数", "接收错误", "接收延时", "接收误码率"},
                                                  {"007", "4", "0", "00.00%", "4", "0", "1", "25%"}};
  // The date and time are fixed so the title, heading and table can be compared whole; the page
  // has 14 lines.
  auto page = TestPage("2026-12-12", "19:30:05", rows);
  ASSERT_EQ(page.size(), 14u);
  EXPECT_EQ(page[0], "<html>");
  EXPECT_EQ(page[2], "<meta charset=\"gbk\">") << "the file is CP936";
  EXPECT_EQ(page[3], "<title>2026-12-1219:30:05 Test Result:</title>");
  EXPECT_EQ(page[5], "td{background:#EEEEEE; padding-left:3px; padding-right:3px; width:60; height:30px;}");
  EXPECT_EQ(page[10], "<p align=\"center\">测试结果 2026-12-12 19:30:05</p><hr /><br />");
  std::string opening =
      "<table align=\"center\"  border=\"0\" cellpadding=\"0\" cellspacing=\"1\" bgcolor=\"#000000\"><tr><td class=\"td1\" "
      "align=\"center\" valign=\"middle\">机号</td>";
  EXPECT_EQ(page[11].substr(0, opening.size()), opening);
  EXPECT_NE(page[11].find("<tr><td align=\"center\" valign=\"middle\">007</td>"), std::string::npos);
  EXPECT_EQ(page[11].substr(page[11].size() - 13), "</tr></table>");
  EXPECT_EQ(page[13], "</html>");
}

class TestTabTest : public ::testing::Test {
 protected:
  // Every link records into events or reads a fixture field, so each test sets the field and reads
  // what the tab did.
  TestTabTest() {
    TestTabLinks links;
    links.downloadRunning = [this] { return downloadRunning; };
    links.pausePolling = [this] { events.push_back("pause"); };
    links.resumePolling = [this] { events.push_back("resume"); };
    links.postJob = [this](int job, int target) { events.push_back("job " + std::to_string(job) + " " + std::to_string(target)); };
    links.showMessage = [this](const QString& text) { events.push_back("box " + text.toStdString()); };
    links.chooseFile = [this] { return chosenFile; };
    links.dateTime = [] { return std::make_pair(std::string("2026-12-12"), std::string("19:30:05")); };
    links.state = &state;
    tab.SetLinks(std::move(links));
    // Terminal "007" is row 0 and "008" row 1; child(1) of the tree root is "008".
    tab.AddTerminals({"007", "008"});
  }
  StationState state;
  TTestTab tab;
  bool downloadRunning = false;
  QString chosenFile;
  std::vector<std::string> events;
  testing_support::TempFolder folder;
};

TEST_F(TestTabTest, StartingAsksForATerminalAWaitAndNoDownload) {
  tab.BitBtn_CS->click();
  QTreeWidgetItem* root = tab.TreeView1->topLevelItem(0);
  // Choosing a terminal removes the first refusal; the next two clicks meet the download and a
  // wait of 0.
  tab.TestTreeClicked(root->child(1));
  downloadRunning = true;
  tab.BitBtn_CS->click();
  downloadRunning = false;
  tab.Edit1->setText("0");
  tab.BitBtn_CS->click();
  EXPECT_EQ(events, (std::vector<std::string>{"box 请先选择点菜机！", "box 正在下传数据，请稍后再试!!",
                                              "box 等待时间必须是大于0的整数毫秒!"}));
  EXPECT_FALSE(tab.Running());
}

TEST_F(TestTabTest, TicksCountEchoesAndAStopBeforeTheFirstTickCountsNothing) {
  // Runs against terminal 008, so only row 1 counts.
  tab.TestTreeClicked(tab.TreeView1->topLevelItem(0)->child(1));
  tab.BitBtn_CS->click();
  EXPECT_TRUE(tab.Running());
  EXPECT_EQ(state.testResult, kTestStarted);
  EXPECT_FALSE(tab.SpeedButton1->isEnabled());
  // Stopping pauses and resumes polling even when no tick has run.
  tab.BitBtn_CS->click();  // stopped before the first tick
  EXPECT_EQ(tab.Cell(1, 1), "0");
  EXPECT_EQ(events, (std::vector<std::string>{"pause", "resume"}));

  events.clear();
  tab.BitBtn_CS->click();
  // The first tick sends only; each of the three ticks posts job 5 for terminal 8.
  tab.Tick();                      // first tick: sends, counts nothing
  state.testResult = kEchoCorrect;  // the echo, as the receive side reports it
  tab.Tick();
  tab.Tick();  // no echo came
  EXPECT_EQ(tab.Cell(1, 1), "2");
  EXPECT_EQ(tab.Cell(1, 6), "1");
  // Two frames counted: one echoed, one with no echo, which counts as a delay and makes the last
  // column 50%.
  EXPECT_EQ(tab.Cell(1, 7), "50%");
  EXPECT_EQ(tab.Cell(0, 1), "0") << "the other terminal's row is untouched";
  // No "resume" yet: the test is still running when events are checked.
  EXPECT_EQ(events, (std::vector<std::string>{"pause", "job 5 8", "job 5 8", "job 5 8"}));
  tab.BitBtn_CS->click();
  tab.ClearCounters();
  EXPECT_EQ(tab.Cell(1, 7), "0");
}

TEST_F(TestTabTest, SavingWritesThePageAndCancellingWritesNothing) {
  // An empty chosen file name means cancelled: nothing is written and no box is shown.
  tab.SaveRecord();
  EXPECT_TRUE(events.empty()) << "cancelled: no message";
  chosenFile = QString::fromStdString(folder.Path() + "/测试记录.html");
  tab.SaveRecord();
  EXPECT_EQ(events, std::vector<std::string>{"box 文件保存成功!"});
  auto lines = platform::ReadLines(folder.Path(), "测试记录.html");
  ASSERT_TRUE(lines && lines->size() == 14u);
  // The page is written in CP936, so the line is converted back to UTF-8 before the comparison.
  EXPECT_EQ(platform::Cp936ToUtf8((*lines)[10]), "<p align=\"center\">测试结果 2026-12-12 19:30:05</p><hr /><br />");
  chosenFile = QString::fromStdString(folder.Path() + "/no/such/folder/x.html");
  std::filesystem::create_directories(folder.Path() + "/no");
  // The folder is made read-only, so the file under its missing subfolder cannot be created.
  std::filesystem::permissions(folder.Path() + "/no", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  tab.SaveRecord();
  // Root ignores file permissions, so the failure box is only expected for other users.
  if (geteuid() != 0) {
    EXPECT_EQ(events.back(), "box 文件保存失败!");
  }
}

}  // namespace
}  // namespace dorvik
