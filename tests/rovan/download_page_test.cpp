// The download page offscreen: the operator's refusals, the start and stop
// of a run, the status grid's colours, and the terminal tree.
#include "rovan/download/download_page.h"

#include <QApplication>
#include <QTest>
#include <gtest/gtest.h>

#include "rovan/download/grid_colours.h"

namespace rovan {
namespace {

// Records the line, terminals and tables of the last StartDownload and counts starts and stops.
// The run flag becomes 1 on start and 0 on stop. testRunning is set by tests to block a start.
class FakeDownloadLink final : public IDownloadLink {
 public:
  bool TestRunning() const override { return testRunning; }
  void StartDownload(const std::string& line, std::vector<int> terminals, const TableFlags& tables) override {
    startedLine = line;
    startedTerminals = std::move(terminals);
    startedTables = tables;
    runFlag = 1;
    ++starts;
  }
  void StopDownload() override {
    runFlag = 0;
    ++stops;
  }
  uint8_t RunFlag() const override { return runFlag; }

  bool testRunning = false;
  uint8_t runFlag = 0;
  int starts = 0, stops = 0;
  std::string startedLine;
  std::vector<int> startedTerminals;
  TableFlags startedTables{};
};

class DownloadPageTest : public ::testing::Test {
 protected:
  // Message boxes are captured as "caption:text" so that expectations compare plain strings. Com1
  // is listed twice in a row, and its terminals merge into one line holding 007 to 010. Com2 holds
  // only 020.
  DownloadPageTest() {
    page.SetLink(&link);
    page.showMessage = [this](const QString& text, const QString& caption) {
      messages.push_back((caption + ":" + text).toStdString());
    };
    page.PrepareLines({{"Com1", {"007", "008", "009"}}, {"Com1", {"010"}}, {"Com2", {"020"}}});
  }
  // Children follow TerminalNumbers' order, so child 1 is terminal 8 and child 3 is terminal 10.
  // The press is emitted as a mouse press on the tree would be.
  void PressTerminal(int child) {
    QTreeWidgetItem* item = page.picker->tree->topLevelItem(0)->child(child);
    emit page.picker->tree->itemPressed(item, 0);
  }
  QColor Colour(int row, int column) { return page.sgSendCpSys->item(row, column)->background().color(); }

  FakeDownloadLink link;
  TDownloadPage page;
  std::vector<std::string> messages;
};

TEST_F(DownloadPageTest, TheTreeShowsTheChosenLinesTerminalsAndCountsTheChosenOnes) {
  EXPECT_EQ(page.picker->lineBox->count(), 2) << "a line listed twice in a row appears once";
  EXPECT_EQ(page.picker->TerminalNumbers(), (std::vector<std::string>{"007", "008", "009", "010"}));
  EXPECT_EQ(page.sgSendCpSys->rowCount(), 4);
  // Pressing toggles a terminal: terminal 10 is pressed twice and ends unselected, leaving only
  // terminal 8. selectAll toggles as well, choosing all four on the first click and none on the
  // second.
  PressTerminal(1);
  PressTerminal(3);
  PressTerminal(3);
  emit page.picker->tree->itemPressed(page.picker->tree->topLevelItem(0), 0);  // the root changes nothing
  EXPECT_EQ(page.picker->SelectedTerminals(), std::vector<int>{8});
  EXPECT_EQ(page.picker->counter->text(), QString::fromUtf8("共选中 1 台"));
  page.picker->selectAll->click();
  EXPECT_EQ(page.picker->SelectedTerminals(), (std::vector<int>{7, 8, 9, 10}));
  page.picker->selectAll->click();
  EXPECT_TRUE(page.picker->SelectedTerminals().empty());

  // Index 1 is Com2, whose single terminal replaces Com1's four.
  page.picker->lineBox->setCurrentIndex(1);
  EXPECT_EQ(page.picker->TerminalNumbers(), std::vector<std::string>{"020"});
  EXPECT_EQ(page.sgSendCpSys->rowCount(), 1) << "the grid follows the line";
}

// Each case breaks exactly one condition and keeps the other two satisfied, so exactly one message
// is expected. Child 0 is terminal 7. tag staying 0 shows that no run began.
TEST_F(DownloadPageTest, TheOperatorIsToldWhatIsMissingAndNothingStarts) {
  struct Case {
    const char* name;
    bool testRunning;
    bool chooseTerminal;
    bool keepTables;
    const char* message;
  };
  const Case cases[] = {
      {"test running", true, true, true, "系统提示!:请先停止测试!"},
      {"no terminal", false, false, true, "系统提示!:请选中要接收的点菜机!"},
      {"no table", false, true, false, "系统提示!:请选中需要下载的内容!"},
  };
  for (const auto& c : cases) {
    messages.clear();
    link.testRunning = c.testRunning;
    page.picker->SetSelected(0, c.chooseTerminal);
    for (auto* box : page.tableBoxes) box->setChecked(c.keepTables);
    page.bbtnXc->click();
    EXPECT_EQ(messages, std::vector<std::string>{c.message}) << c.name;
    EXPECT_EQ(link.starts, 0) << c.name;
    EXPECT_EQ(page.tag, 0) << c.name;
  }
}

// Children 0 and 2 are terminals 7 and 9. Only the box tagged 505 is kept, and it chooses tables 5
// and 6. During the run the line box is locked and the old status text is cleared.
TEST_F(DownloadPageTest, ARunChangesTheButtonAndPaintsFailedRowsRedUntilTheNextStart) {
  page.picker->SetSelected(0, true);
  page.picker->SetSelected(2, true);
  for (auto* box : page.tableBoxes) box->setChecked(box->property("tag").toInt() == 505);
  page.sgSendCpSys->item(0, 1)->setText("old");
  page.bbtnXc->click();

  EXPECT_EQ(link.startedLine, "Com1");
  EXPECT_EQ(link.startedTerminals, (std::vector<int>{7, 9}));
  EXPECT_TRUE(link.startedTables[5] && link.startedTables[6]);
  EXPECT_EQ(page.tag, 1);
  EXPECT_EQ(page.bbtnXc->text(), QString::fromUtf8("停止\n下传"));
  EXPECT_FALSE(page.picker->lineBox->isEnabled());
  EXPECT_TRUE(page.sgSendCpSys->item(0, 1)->text().isEmpty()) << "the status column is emptied";

  page.ShowStatus(7, QString::fromUtf8("下载成功!"), true);
  page.ShowStatus(9, QString::fromUtf8("下载失败!"), false);
  page.DownloadFinished();
  EXPECT_EQ(page.tag, 0);
  EXPECT_EQ(page.bbtnXc->text(), QString::fromUtf8("开始\n下传"));
  EXPECT_TRUE(page.picker->lineBox->isEnabled());
  // Grid rows follow the four terminals from index 0, so item(2, …) is terminal 9, the failed one.
  EXPECT_EQ(page.sgSendCpSys->item(2, 1)->text(), QString::fromUtf8("下载失败!"));

  // Grid rows count the header as row 0: terminal 9 is row 3.
  auto q = [](RowColour c) { return QColor(c.red, c.green, c.blue); };
  // Column 0 keeps the alternating tint of row index 2 even though the row failed. Row index 0
  // (terminal 7, succeeded) is plain, and row index 1 (terminal 8, not chosen) has the even tint.
  EXPECT_EQ(Colour(2, 1), q(kFailedRow)) << "failed stays red after a normal end";
  EXPECT_EQ(Colour(2, 0), q(kOddRow)) << "the number column keeps its tint";
  EXPECT_EQ(Colour(0, 1), q(kPlainRow));
  EXPECT_EQ(Colour(1, 1), q(kEvenRow)) << "terminal 8 was not chosen";

  // The first click starts a run, which clears the earlier failure. The second click stops it, so
  // stops becomes 1, and the repaint brings back the alternating colour in place of red.
  page.bbtnXc->click();  // a new download
  page.bbtnXc->click();  // stopped by the operator
  EXPECT_EQ(link.stops, 1);
  page.PaintRows();
  EXPECT_EQ(Colour(2, 1), q(kOddRow)) << "after a stop the rows alternate again";
}

}  // namespace
}  // namespace rovan
