// The monitoring page offscreen: the port menu, the refresh that writes only
// changed cells, the view cycle and its pause, and the traffic log's rules.
#include "rovan/hub/monitor_page.h"

#include <QSignalSpy>
#include <QTextBlock>
#include <gtest/gtest.h>

#include <set>

#include "platform/cp936.h"
#include "rovan/hub/traffic_log.h"

namespace rovan {
namespace {

// Builds a page whose terminal data come from the fields vector rather than from a link, so a test
// changes a terminal by editing fields and then calling a refresh.
class MonitorPageTest : public ::testing::Test {
 protected:
  MonitorPageTest() {
    // One inner vector per port, in the order SetPorts receives them. Each entry starts with login
    // flag '0' and an empty name, which the page shows as switched off.
    fields = {{{'0', ""}, {'0', ""}, {'0', ""}}, {{'0', ""}}};
    // Called with the index of the port being shown, so fields[index] must have one entry per
    // terminal of that port or the rows and the data disagree.
    page.readTerminals = [this](size_t index) { return fields[index]; };
    // Records every pause or resume request from the page, in order, so a test can check the
    // sequence of calls to the link.
    page.pauseLink = [this](bool paused) { pauses.push_back(paused); };
    // Shares this feed with the page, so a test can see whether the page has turned collecting on
    // or off.
    page.SetTrafficFeed(&feed);
    // Runs after the callbacks are in place, because the first test expects the first port to be
    // selected and its rows filled at once from fields[0].
    page.SetPorts({{"Com1", {"010", "011", "012"}}, {"Com2", {"020"}}});
  }
  // The cells written by one refresh.
  std::set<std::pair<int, int>> CellsWrittenByRefresh() {
    std::set<std::pair<int, int>> cells;
    // Records the top-left index of each dataChanged signal. The expected sets below therefore
    // assume each changed cell is signalled on its own; a whole-row signal would count as one
    // cell.
    auto connection = QObject::connect(page.model, &QAbstractItemModel::dataChanged,
                                       [&](const QModelIndex& from, const QModelIndex&) { cells.insert({from.row(), from.column()}); });
    page.RefreshTerminalList();
    // Disconnecting stops later model changes, such as a port switch, from leaking into the set of
    // a later call.
    QObject::disconnect(connection);
    return cells;
  }

  std::vector<std::vector<TerminalShown>> fields;
  std::vector<bool> pauses;
  TrafficLogFeed feed;
  // Declared last so it is destroyed first, while fields, pauses and feed, which its callbacks
  // refer to, still exist.
  TMonitorPage page;
};

TEST_F(MonitorPageTest, StartsWithThePortMenuAndTheFirstPortsTerminalsSwitchedOff) {
  ASSERT_EQ(page.portItems.size(), 2u);
  // The port names come in as "Com1" and "Com2" and are shown upper-cased in the menu.
  EXPECT_EQ(page.portItems[0]->text(), "COM1");
  EXPECT_EQ(page.portItems[1]->text(), "COM2");
  EXPECT_TRUE(page.portItems[0]->isChecked());
  // The large-icon style is the one checked at start.
  EXPECT_TRUE(page.miG->isChecked()) << "large icons first";
  ASSERT_EQ(page.model->rowCount(), 3);
  for (int row = 0; row < 3; ++row) {
    EXPECT_EQ(page.ImageIndex(row), 0);
    EXPECT_EQ(page.CellText(row, 2), QString::fromUtf8("关机"));
  }
  EXPECT_EQ(page.CellText(2, 0), "012");
  EXPECT_EQ(page.detailList->columnWidth(1), 242);
}

// The menu opens where the right button was pressed, in either view style;
// the details view's header once pushed it about 19 px above the pointer.
TEST_F(MonitorPageTest, ThePopUpMenuOpensAtThePointer) {
  // The page is shown so that mapToGlobal returns real screen positions to compare with the menu's
  // geometry.
  page.resize(600, 400);
  page.show();
  // Both styles are checked in turn. The detail view has a header, which places its viewport lower
  // than the widget's top edge.
  for (QAction* style : {page.miG, page.miDetail}) {
    style->trigger();
    QAbstractItemView* view = style == page.miDetail ? static_cast<QAbstractItemView*>(page.detailList)
                                                     : static_cast<QAbstractItemView*>(page.iconList);
    QPoint at(40, 30);
    emit view->customContextMenuRequested(at);
    // The request position is in viewport coordinates, so the menu must open at the viewport's
    // mapping of it, not the view's own mapping.
    EXPECT_EQ(page.pmListView->geometry().topLeft(), view->viewport()->mapToGlobal(at)) << style->text().toStdString();
    // Hiding the menu between styles makes the second opening a fresh popup.
    page.pmListView->hide();
  }
}

TEST_F(MonitorPageTest, ARefreshWritesOnlyTheCellsThatChanged) {
  EXPECT_TRUE(CellsWrittenByRefresh().empty()) << "nothing changed, nothing written";
  // Logs in terminal 2 of port 0 with a name held in CP936, the way link data are stored. The page
  // must convert the name to show it, and must write the icon, name and state cells of row 2.
  fields[0][2] = {'1', platform::Utf8ToCp936("张三")};
  EXPECT_EQ(CellsWrittenByRefresh(), (std::set<std::pair<int, int>>{{2, 0}, {2, 1}, {2, 2}}));
  EXPECT_EQ(page.ImageIndex(2), 1);
  EXPECT_EQ(page.CellText(2, 1), QString::fromUtf8("张三"));
  EXPECT_EQ(page.CellText(2, 2), QString::fromUtf8("开机"));
  // A second refresh with the same data writes nothing, because the page compares with what it
  // showed last.
  EXPECT_TRUE(CellsWrittenByRefresh().empty());

  QSignalSpy removed(page.model, &QAbstractItemModel::rowsRemoved);
  // Triggering the port that is already checked must not rebuild the rows, and must leave it
  // checked rather than toggling it off.
  page.portItems[0]->trigger();  // the checked port again
  EXPECT_EQ(removed.count(), 0) << "no rebuild";
  EXPECT_TRUE(page.portItems[0]->isChecked());
  // Switching to Com2 rebuilds the model with its single terminal, unchecks Com1 and records index
  // 1 as the shown port.
  page.portItems[1]->trigger();
  EXPECT_EQ(page.model->rowCount(), 1);
  EXPECT_FALSE(page.portItems[0]->isChecked());
  EXPECT_EQ(page.shownPort, 1);
}

TEST_F(MonitorPageTest, TheViewCycleShowsTheLogPausesAndReturns) {
  struct Step {
    const char* caption;
    bool logShown;
    int viewCycle;
  };
  // Each click of sbListState moves viewCycle from 0 to 1, to 2, and back to 0. Each step gives
  // the caption after that click, whether the traffic log replaces the list, and the new cycle
  // value.
  const Step steps[] = {{"停止", true, 1}, {"图标", true, 2}, {"详细信息", false, 0}};
  for (const auto& step : steps) {
    page.sbListState->click();
    EXPECT_EQ(page.sbListState->text(), QString::fromUtf8(step.caption));
    EXPECT_EQ(page.Memo_rx->isVisibleTo(&page), step.logShown) << step.caption;
    EXPECT_EQ(page.ListView->isVisibleTo(&page), !step.logShown) << step.caption;
    EXPECT_EQ(feed.Collecting(), step.logShown) << "frames are collected only while the log shows";
    EXPECT_EQ(page.viewCycle, step.viewCycle);
  }
  // The link is told to run when the log first appears and to pause at the second click while the
  // log stays visible. It is told to run again when the list comes back.
  EXPECT_EQ(pauses, (std::vector<bool>{false, true, false}));
}

TEST_F(MonitorPageTest, TheLogIsEmptiedOnlyOnceItHoldsMoreThan700Lines) {
  // One click shows the log, so the appended lines go into Memo_rx.
  page.sbListState->click();
  page.AppendTrafficLines(std::vector<std::string>(700, "00 Tx"));
  // Built from three raw bytes with an explicit length, so the leading zero byte is kept.
  // TrafficLine shows the bytes as upper-case hex pairs without spaces, followed by the direction.
  page.AppendTrafficLines({TrafficLine(std::string("\x00\x0C\xF3", 3), "Tx")});
  EXPECT_EQ(page.TrafficLineCount(), 701);
  EXPECT_EQ(page.Memo_rx->document()->blockCount(), 701);
  EXPECT_EQ(page.Memo_rx->document()->lastBlock().text(), "000CF3 Tx");
  // The log already holds 701 lines, more than 700, so it is emptied before this line is added and
  // only this line remains.
  page.AppendTrafficLines({"next Rx"});
  EXPECT_EQ(page.Memo_rx->document()->blockCount(), 1);
  EXPECT_EQ(page.Memo_rx->toPlainText(), "next Rx");
}

// The rate comes from the change between two samples: 10 answers to 10 polls gives 100%, 7 of 10
// gives 70%, and no new polls gives a dash. Last heard is shown in whole seconds, so 100 ms shows
// as 0. Silence counts only while the line is alive and more than a minute has passed.
TEST(HealthColumns, RateTimeOutsLastHeardAndWhatStandsOut) {
  constexpr int64_t kNow = 1'000'000'000;
  // Watching began ten minutes before kNow, so the one-minute grace period is over in every case
  // of the table.
  constexpr int64_t kStarted = kNow - 600'000;
  struct Case {
    const char* name;
    HealthSample before, now;
    bool lineAlive;
    std::string rate, lastHeard;
    HealthState state;
  } cases[] = {
      {"answers every poll", {10, 10, 0, kNow - 500}, {20, 20, 0, kNow - 100}, true, "100%", "0 秒前", HealthState::Good},
      {"answers 7 of 10", {0, 0, 0, 0}, {10, 7, 3, kNow - 2000}, true, "70%", "2 秒前", HealthState::Weak},
      {"silent 61 s while others answer", {5, 0, 5, kNow - 61000}, {9, 0, 9, kNow - 61000}, true, "0%", "61 秒前",
       HealthState::Silent},
      {"silent, but so is the line", {5, 0, 5, kNow - 61000}, {9, 0, 9, kNow - 61000}, false, "0%", "61 秒前",
       HealthState::Weak},
      {"never heard since the start", {0, 0, 0, 0}, {0, 0, 0, 0}, true, "—", "从未", HealthState::Silent},
      {"not polled since the last look", {4, 4, 0, kNow - 30000}, {4, 4, 0, kNow - 30000}, true, "—", "30 秒前",
       HealthState::Good},
  };
  for (const auto& c : cases) {
    HealthShown shown = ShowHealth(c.before, c.now, kNow, c.lineAlive, kStarted);
    EXPECT_EQ(shown.answerRate, c.rate) << c.name;
    EXPECT_EQ(shown.lastHeard, c.lastHeard) << c.name;
    EXPECT_EQ(shown.timeouts, std::to_string(c.now.timeouts)) << c.name;
    EXPECT_EQ(shown.state, c.state) << c.name;
  }
  // With watching begun only 1 s earlier, a terminal never heard from still counts as Good.
  EXPECT_EQ(ShowHealth({}, {}, kNow, true, kNow - 1000).state, HealthState::Good) << "a minute not yet passed";
}

TEST_F(MonitorPageTest, TheDetailsViewShowsLinkHealthAndASilentTerminalStandsOut) {
  int64_t now = 1'000'000'000;
  page.nowUnixMs = [&] { return now; };
  // Watching began two minutes earlier, so the third terminal, never heard from, is past the grace
  // minute.
  page.watchedSinceUnixMs = now - 120'000;
  std::vector<HealthSample> health = {{10, 10, 0, now}, {10, 5, 5, now - 1000}, {10, 0, 10, 0}};
  page.readHealth = [&](size_t) { return health; };
  // The first refresh sets the baseline, and the rates below come from the difference:
  // (20-10)/(20-10) is 100%, and (10-5)/(20-10) is 50%.
  page.RefreshHealth();
  health = {{20, 20, 0, now}, {20, 10, 10, now - 1000}, {20, 0, 20, 0}};
  page.RefreshHealth();
  EXPECT_EQ(page.CellText(0, 3), "100%");
  EXPECT_EQ(page.CellText(1, 3), "50%");
  // The timeouts column shows the total of 20, not the 10 added since the first refresh.
  EXPECT_EQ(page.CellText(2, 4), "20");
  EXPECT_EQ(page.CellText(2, 5), QString::fromUtf8("从未"));
  // A good terminal keeps the default brush. Weak and silent terminals get different backgrounds,
  // and the silent one is tinted red.
  EXPECT_EQ(page.model->item(0, 0)->background(), QBrush()) << "a good terminal keeps the plain look";
  QColor weak = page.model->item(1, 1)->background().color();
  QColor silent = page.model->item(2, 0)->background().color();
  EXPECT_NE(weak, silent);
  EXPECT_GT(silent.red(), silent.green()) << "the silent terminal is red";
}

TEST(TrafficLogFeed, HandsLinesOverWithOneRequestAtATimeAndKeepsTheNewest) {
  TrafficLogFeed feed;
  EXPECT_FALSE(feed.Add("hidden")) << "nothing is collected while the log is hidden";
  feed.SetCollecting(true);
  // Add returns true only when it posts a request to the window, that is, for the first line after
  // the buffer was last emptied.
  EXPECT_TRUE(feed.Add("a")) << "the first line asks the window";
  EXPECT_FALSE(feed.Add("b")) << "a request is already on its way";
  // TakeAll hands back the lines in order and clears the pending request, so the next Add asks
  // again.
  EXPECT_EQ(feed.TakeAll(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(feed.Add("c"));
  // With "c", 801 lines go in after the last take. The oldest are dropped so that
  // kTrafficLogLimit+1 remain, and with 100 dropped the limit works out to 700.
  for (int i = 0; i < 800; ++i) feed.Add(std::to_string(i));
  auto taken = feed.TakeAll();
  ASSERT_EQ(taken.size(), static_cast<size_t>(kTrafficLogLimit) + 1);
  EXPECT_EQ(taken.back(), "799");
  EXPECT_EQ(feed.Dropped(), 100u);
}

}  // namespace
}  // namespace rovan
