// Dorvik's download tab offscreen: the refusals, the request, the checks on
// host message 11, a stop, and the roll call to its end, every pause on a
// timer while the window stays free.
#include "dorvik/ui/download_tab.h"

#include <QTest>
#include <gtest/gtest.h>

#include "platform/exchange_files.h"
#include "tests/support/temp_folder.h"

namespace dorvik {
namespace {

class DownloadTabTest : public ::testing::Test {
 protected:
  DownloadTabTest() {
    DownloadTabLinks links;
    links.testRunning = [this] { return testRunning; };
    links.requestDownload = [this] {
      ++requests;
      return true;
    };
    links.pausePolling = [this] { events.push_back("pause"); };
    links.resumePolling = [this] { events.push_back("resume"); };
    links.postJob = [this](int job, int target) { events.push_back("job " + std::to_string(job) + " " + std::to_string(target)); };
    links.setTables = [this](std::vector<std::string> t) { tags = std::move(t); };
    links.setAbort = [this](bool a) { abort = a; };
    links.showMessage = [this](const QString& text) { events.push_back("box " + text.toStdString()); };
    links.askPassword = [this] { events.push_back("password window"); };
    links.lists = &lists;
    links.txtFolder = folder.Path();
    tab.SetLinks(std::move(links));
    tab.AddTerminals({"007", "008", "009"});
    platform::WriteLines(folder.Path(), "酒店名称.txt", {"Demo Hotel          "});
    platform::WriteLines(folder.Path(), "菜品类别表.txt", {"001HotDishes "});
  }
  void OnlyTables(std::initializer_list<size_t> tables) {
    for (size_t t = 0; t < kTableCount; ++t) tab.tableBoxes[t]->setChecked(false);
    for (size_t t : tables) tab.tableBoxes[t]->setChecked(true);
  }

  testing_support::TempFolder folder;
  DownloadLists lists;
  TDownloadTab tab;
  bool testRunning = false;
  bool abort = false;
  int requests = 0;
  std::vector<std::string> tags;
  std::vector<std::string> events;
};

TEST_F(DownloadTabTest, StartsWithAllTablesButThePasswordAndCountsTheTerminals) {
  for (size_t t = 0; t < kTableCount; ++t) EXPECT_EQ(tab.tableBoxes[t]->isChecked(), t != kPasswordTable);
  EXPECT_EQ(tab.BitBtn_SEND->text(), QString::fromUtf8("开始下传"));
  EXPECT_EQ(tab.Memo3->document()->blockCount(), 6);
  QTreeWidgetItem* root = tab.TreeView2->topLevelItem(0);
  emit tab.TreeView2->itemClicked(root->child(1), 0);
  emit tab.TreeView2->itemClicked(root, 0);  // the root changes nothing
  EXPECT_EQ(tab.Label4->text(), "1");
  tab.CheckBox1->click();
  EXPECT_EQ(tab.Label4->text(), "3");
  tab.CheckBox1->click();
  EXPECT_EQ(tab.Label4->text(), "0");
  tab.tableBoxes[kPasswordTable]->setChecked(true);
  EXPECT_EQ(events, std::vector<std::string>{"password window"});
}

TEST_F(DownloadTabTest, TheOperatorIsToldWhatIsMissing) {
  OnlyTables({});
  tab.SetTicked(0, true);
  tab.BitBtn_SEND->click();
  OnlyTables({0});
  tab.SetTicked(0, false);
  tab.BitBtn_SEND->click();
  testRunning = true;
  tab.BitBtn_SEND->click();
  EXPECT_EQ(events, (std::vector<std::string>{"box 请先选择文件！", "box 请选择点菜机！", "box 正在进行软件测试，请稍后再试！"}));
  EXPECT_EQ(requests, 0);
  tab.DownLoad();  // host message 11 without a request
  EXPECT_EQ(tab.BitBtn_SEND->text(), QString::fromUtf8("开始下传"));
}

TEST_F(DownloadTabTest, APermittedDownloadChecksWritesTheJoinFileAndStartsJob2) {
  OnlyTables({0, 1});
  tab.SetTicked(0, true);
  tab.SetTicked(2, true);
  tab.BitBtn_SEND->click();
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(lists.Pending(), (std::vector<int>{7, 9}));
  EXPECT_FALSE(tab.TreeView2->isEnabled());

  tab.DownLoad();
  EXPECT_EQ(tab.BitBtn_SEND->text(), QString::fromUtf8("正在下载"));
  EXPECT_EQ(events, std::vector<std::string>{"pause"}) << "the checks wait 500 ms on a timer, not in a sleep";
  QTest::qWait(kBeforeChecksMs + 200);
  EXPECT_EQ(events, (std::vector<std::string>{"pause", "job 2 0"}));
  EXPECT_EQ(tags, (std::vector<std::string>{"JDMC", "CLB "}));
  EXPECT_EQ(platform::ReadLines(folder.Path(), "join.txt")->size(), 2u);
  EXPECT_EQ(tab.StringGrid5->text(), QString::fromUtf8("文件准备中..."));

  // The send thread has sent every record: the roll call. Terminal 7 and 9
  // report; the next pass finds nobody and the download ends.
  events.clear();
  tab.StartRollCall();
  QTest::qWait(kRollCallTickMs * 2 + 100);
  lists.RemovePending(7);
  lists.RemovePending(9);
  QTest::qWait(kRollCallTickMs + kBeforeEndFramesMs + kAfterEndFramesMs + 300);
  EXPECT_EQ(events, (std::vector<std::string>{"job 8 7", "job 8 9", "job 10 0", "resume", "box 下载完毕！"}));
  EXPECT_EQ(tab.StringGrid5->text(), QString::fromUtf8("下载完毕！"));
  EXPECT_EQ(tab.BitBtn_SEND->text(), QString::fromUtf8("开始下载"));
  EXPECT_TRUE(tab.TreeView2->isEnabled());
  EXPECT_FALSE(tab.Timer6.isActive());
}

TEST_F(DownloadTabTest, AFailedCheckStopsTheDownloadAndKeepsTheEarlierJoinFile) {
  platform::WriteLines(folder.Path(), "join.txt", {"earlier"});
  OnlyTables({1, 7});  // 菜品表 is missing
  tab.SetTicked(1, true);
  tab.BitBtn_SEND->click();
  tab.DownLoad();
  QTest::qWait(kBeforeChecksMs + 100);
  EXPECT_EQ(tab.BitBtn_SEND->text(), QString::fromUtf8("开始下载"));
  EXPECT_TRUE(tab.TreeView2->isEnabled());
  QTest::qWait(kAfterStopMs + 100);
  EXPECT_EQ(events, (std::vector<std::string>{"pause", "resume", "box 菜品表文件不存在！"}));
  EXPECT_EQ(platform::ReadLines(folder.Path(), "join.txt"), std::vector<std::string>{"earlier"});
}

TEST_F(DownloadTabTest, TheOperatorsStopSetsTheFlagAndGivesPollingBackASecondLater) {
  OnlyTables({0});
  tab.SetTicked(1, true);
  tab.BitBtn_SEND->click();
  tab.DownLoad();
  QTest::qWait(kBeforeChecksMs + 100);
  tab.BitBtn_SEND->click();
  EXPECT_TRUE(abort) << "the jobs see the stop at once";
  EXPECT_EQ(tab.BitBtn_SEND->text(), QString::fromUtf8("开始下载"));
  QTest::qWait(kAfterStopMs + 100);
  EXPECT_EQ(tab.StringGrid5->text(), QString::fromUtf8("下载被终止!"));
  EXPECT_EQ(events.back(), "resume");
  EXPECT_TRUE(tab.TreeView2->isEnabled());
}

}  // namespace
}  // namespace dorvik
