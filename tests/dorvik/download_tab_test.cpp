// Dorvik's download tab offscreen: the refusals, the request, the checks on
// host message 11, a stop, and the roll call to its end, every pause on a
// timer while the window stays free.
#include "dorvik/ui/download_tab.h"

#include <QTest>
#include <algorithm>
#include <gtest/gtest.h>

#include "dorvik/sending/download_jobs.h"
#include "dorvik/sending/send_thread.h"
#include "dorvik/station/com_ctr.h"
#include "platform/exchange_files.h"
#include "tests/support/fake_station_line.h"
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
    links.setTables = [this](std::vector<std::string> t) {
      tags = std::move(t);
      return ++downloads;
    };
    links.stopDownload = [this](int download) { stopped.push_back(download); };
    links.failDownload = [this](int download) { failed.push_back(download); };
    links.lineUp = [this] { return lineUp; };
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
  bool lineUp = true;
  std::vector<int> stopped, failed;
  int downloads = 0;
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
  EXPECT_EQ(stopped, std::vector<int>{1}) << "the job sees the stop at once";
  EXPECT_EQ(tab.BitBtn_SEND->text(), QString::fromUtf8("开始下载"));
  QTest::qWait(kAfterStopMs + 100);
  EXPECT_EQ(tab.StringGrid5->text(), QString::fromUtf8("下载被终止!"));
  EXPECT_EQ(events.back(), "resume");
  EXPECT_TRUE(tab.TreeView2->isEnabled());
}

// The station's line is lost (its adapter pulled out) at some point of a
// download: nobody can hear the rest, so it ends as failed at once, without
// end frames, and polling comes back a second later. Outside a download a
// lost line changes nothing here.
TEST_F(DownloadTabTest, ALostLineEndsTheDownloadAsFailed) {
  struct Case {
    const char* name;
    bool lostBeforePermission;  // lost before host message 11 came
    bool inRollCall;
    std::vector<std::string> events;  // after the download's start
    std::vector<int> failed;
  } cases[] = {
      {"while the records go out", false, false, {"resume", "box 下载失败!"}, {1}},
      {"during the roll call", false, true, {"job 8 7", "resume", "box 下载失败!"}, {1}},
      {"before the host's permission", true, false, {"resume", "box 下载失败!"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    failed.clear();
    lineUp = true;
    OnlyTables({0});
    tab.SetTicked(0, true);
    tab.BitBtn_SEND->click();
    if (c.lostBeforePermission) {
      lineUp = false;
      tab.LineLost();
    }
    tab.DownLoad();
    QTest::qWait(kBeforeChecksMs + 100);
    if (!c.lostBeforePermission) {
      ASSERT_EQ(events.back(), "job 2 0");
      if (c.inRollCall) {
        tab.StartRollCall();
        QTest::qWait(kRollCallTickMs + 100);
      }
      lineUp = false;
      tab.LineLost();
    }
    EXPECT_EQ(tab.StringGrid5->text(), QString::fromUtf8("下载失败!"));
    EXPECT_EQ(tab.BitBtn_SEND->text(), QString::fromUtf8("开始下载"));
    EXPECT_FALSE(tab.Timer6.isActive());
    QTest::qWait(kAfterStopMs + kRollCallTickMs * 2 + 100);
    std::vector<std::string> after(std::find(events.begin(), events.end(), c.lostBeforePermission ? "pause" : "job 2 0") + 1,
                                   events.end());
    EXPECT_EQ(after, c.events);
    EXPECT_EQ(failed, std::vector<int>(c.failed.empty() ? 0 : 1, downloads)) << "the job ends without the stop's text";
    EXPECT_TRUE(tab.TreeView2->isEnabled());
    EXPECT_EQ(tab.StringGrid5->text(), QString::fromUtf8("下载失败!"));
  }
  events.clear();
  tab.LineLost();
  QTest::qWait(kAfterStopMs + 100);
  EXPECT_TRUE(events.empty()) << "no download: nothing to end";
}

class NoSendUi final : public ISendUi {
 public:
  void ShowMessage(const std::string&) override {}
};

class NoProgress final : public IDownloadProgress {
 public:
  void ShowProgress(const std::string&) override {}
  void StartRollCall() override {}
};

// The tab wired as the program wires it: to the poll controller and to the
// download's jobs on the send thread (run here by hand, on a virtual clock).
class DownloadTabWired : public ::testing::Test {
 protected:
  DownloadTabWired()
      : line(&clock),
        logs(folder.Path()),
        send(clock, line, state, logs, ui, folder.Path()),
        jobs(clock, send.Sender(), state, send, folder.Path(), progress),
        receive(clock),
        controller(send, receive, send, clock) {
    send.downloadJobs = [this](int job, int target) { jobs.Run(job, target); };
    DownloadTabLinks links;
    links.requestDownload = [] { return true; };
    links.pausePolling = [this] { controller.Pause(PollPause::Download); };
    links.resumePolling = [this] { controller.Resume(PollPause::Download); };
    links.postJob = [this](int job, int target) { posted.emplace_back(job, target); };
    links.setTables = [this](std::vector<std::string> t) { return jobs.SetTables(std::move(t)); };
    links.stopDownload = [this](int download) { jobs.Stop(download); };
    links.showMessage = [](const QString&) {};
    links.lists = &state.download;
    links.txtFolder = folder.Path();
    tab.SetLinks(std::move(links));
    tab.AddTerminals({"007"});
    tab.SetTicked(0, true);
    for (size_t t = 0; t < kTableCount; ++t) tab.tableBoxes[t]->setChecked(t == 0);
    platform::WriteLines(folder.Path(), "酒店名称.txt", {"Demo Hotel          "});
  }
  // The operator presses send and the host permits the download at once.
  void StartDownload() {
    tab.BitBtn_SEND->click();
    tab.DownLoad();
    QTest::qWait(kBeforeChecksMs + 100);
  }
  size_t Records() {
    size_t n = 0;
    for (const auto& frame : line.Written()) n += frame.find("Demo Hotel") != std::string::npos ? 1 : 0;
    return n;
  }

  testing_support::TempFolder folder;
  platform::VirtualClock clock;
  testing_support::FakeStationLine line;
  StationState state;
  Logs logs;
  NoSendUi ui;
  TSendThread send;
  NoProgress progress;
  DownloadJobs jobs;
  TMyThread receive;
  TComCtr controller;
  TDownloadTab tab;
  std::vector<std::pair<int, int>> posted;
};

// The operator stops a download and starts the next within the second the
// stop waits: the stopped download's job, which had not run yet, sends no
// record, the new one sends its own, and once it has ended polling runs.
TEST_F(DownloadTabWired, AStopStandsAndPollingComesBackAfterAQuickRestart) {
  StartDownload();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_TRUE(controller.Paused());
  tab.BitBtn_SEND->click();  // stop
  QTest::qWait(200);
  StartDownload();  // a new download before the stop's second is over
  ASSERT_EQ(posted.size(), 2u);

  send.RunJob(kJobDownload, 0);  // the stopped one, late
  EXPECT_EQ(Records(), 0u) << "the stop still stands";
  send.RunJob(kJobDownload, 0);
  EXPECT_EQ(Records(), 1u) << "the new download sends its record";
  QTest::qWait(kAfterStopMs);
  EXPECT_TRUE(controller.PausedFor(PollPause::Download)) << "the download runs: no poll";

  state.download.RemovePending(7);
  tab.StartRollCall();
  QTest::qWait(kRollCallTickMs * 3 + kBeforeEndFramesMs + kAfterEndFramesMs + 300);
  EXPECT_EQ(tab.BitBtn_SEND->text(), QString::fromUtf8("开始下载"));
  EXPECT_FALSE(controller.Paused()) << "polling runs again after the download";
}

}  // namespace
}  // namespace dorvik
