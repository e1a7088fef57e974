// The link test page offscreen: refusals, start and stop, counting into the
// right row, clearing, and the reply-wait box.
#include "rovan/hub/test_page.h"

#include <gtest/gtest.h>

#include "rovan/download/grid_colours.h"
#include "tests/support/temp_folder.h"

namespace rovan {
namespace {

// Stands in for the link. It records the line and terminal numbers a test was started with and
// switches its mode on start and stop. It also keeps every reply-wait text it is given and returns
// TooSmall for any value under 30.
class FakeTestLink final : public ITestLink {
 public:
  LinkModeValue Mode() const override { return mode; }
  void StartTest(const std::string& line, std::vector<int> terminals) override {
    startedLine = line;
    startedTerminals = std::move(terminals);
    mode = LinkModeValue::Test;
  }
  void StopTest() override { mode = LinkModeValue::Normal; }
  ReplyWaitChange StoreReplyWait(const std::string& text) override {
    stored.push_back(text);
    return std::atoi(text.c_str()) < 30 ? ReplyWaitChange::TooSmall : ReplyWaitChange::Stored;
  }
  int ReplyWait() const override { return 60; }

  LinkModeValue mode = LinkModeValue::Normal;
  std::string startedLine;
  std::vector<int> startedTerminals;
  std::vector<std::string> stored;
};

class TestPageTest : public ::testing::Test {
 protected:
  // Every test starts with one line, Com1, holding terminals 001 to 003 and a reply wait of 60.
  // Message boxes are collected as "caption:text" strings instead of being shown, so the tests can
  // compare them in order.
  TestPageTest() {
    page.SetLink(&link);
    page.showMessage = [this](const QString& text, const QString& caption) {
      messages.push_back((caption + ":" + text).toStdString());
    };
    page.baseFolder = base.Path();
    page.PrepareLines({{"Com1", {"001", "002", "003"}}});
    page.ShowReplyWait(60);
  }
  // Joins the eight cells of one grid row with spaces, so a whole row, counters included, can be
  // compared as one string.
  QString Row(int gridRow) {
    QStringList cells;
    for (int column = 0; column < 8; ++column) cells << page.Cell(gridRow, column);
    return cells.join(' ');
  }

  testing_support::TempFolder base;
  FakeTestLink link;
  TTestPage page;
  std::vector<std::string> messages;
};

TEST_F(TestPageTest, TheGridHasTwoHeaderRowsAndARowPerTerminal) {
  EXPECT_EQ(page.DataRows(), 3);
  EXPECT_EQ(page.Cell(0, 0), QString::fromUtf8("机号"));
  EXPECT_EQ(page.sgCs->rowSpan(0, 0), 2);
  EXPECT_EQ(page.sgCs->columnSpan(0, 1), 3);
  EXPECT_EQ(page.Cell(0, 4), QString::fromUtf8("已接收"));
  EXPECT_EQ(page.sgCs->columnSpan(0, 4), 4);
  EXPECT_EQ(page.Cell(1, 7), QString::fromUtf8("误码率"));
  // Grid row 2 is the first data row after the two header rows. Rows 2 and 3 hold consecutive
  // terminals, so they get the even and odd row colours in turn.
  EXPECT_EQ(Row(2), "001 0 0 0 0 0 0 0");
  RowColour even = kEvenRow, odd = kOddRow;
  EXPECT_EQ(page.sgCs->item(2, 3)->background().color(), QColor(even.red, even.green, even.blue));
  EXPECT_EQ(page.sgCs->item(3, 3)->background().color(), QColor(odd.red, odd.green, odd.blue));
}

TEST_F(TestPageTest, StartingAsksForTerminalsAndNoDownload) {
  // The first click is refused because a download is running, and the second because no terminal
  // is picked. Neither click changes tag.
  link.mode = LinkModeValue::Download;
  page.sbStartTest->click();
  link.mode = LinkModeValue::Normal;
  page.sbStartTest->click();
  EXPECT_EQ(messages, (std::vector<std::string>{"系统提示!:请先停止下载", "系统提示!:请选中要测试的点菜机!"}));
  EXPECT_EQ(page.tag, 0) << "the button stays as it was";

  // Picker rows 0 and 2 are terminals 001 and 003, which reach the link as the numbers 1 and 3.
  page.picker->SetSelected(0, true);
  page.picker->SetSelected(2, true);
  page.sbStartTest->click();
  EXPECT_EQ(page.tag, 1);
  EXPECT_EQ(link.startedLine, "Com1");
  EXPECT_EQ(link.startedTerminals, (std::vector<int>{1, 3}));
  // While a test runs, clearing, saving and changing the line are all disabled, and calling
  // ClearCounters directly only shows a message.
  EXPECT_FALSE(page.Sb_clear->isEnabled());
  EXPECT_FALSE(page.Sb_Save->isEnabled());
  EXPECT_FALSE(page.picker->lineBox->isEnabled());
  page.ClearCounters();
  EXPECT_EQ(messages.back(), "提示:请先停止测试");

  // Three results for terminal 3 put 3 in the received columns. The column before last holds 1 of
  // those 3, which gives the 33.33% in the last column.
  for (int code : {5, 17, 5}) page.CountTestResult(3, code);
  page.CountTestResult(9, 5);  // no such row: nothing counted
  EXPECT_EQ(Row(4), "003 3 0 0% 3 0 1 33.33%");
  EXPECT_EQ(Row(2), "001 0 0 0 0 0 0 0");

  page.sbStartTest->click();
  EXPECT_EQ(page.tag, 0);
  EXPECT_EQ(link.mode, LinkModeValue::Normal);
  EXPECT_TRUE(page.Sb_Save->isEnabled());
  EXPECT_EQ(link.stored.size(), 3u) << "the wait-time box is stored at every start and stop";

  // Saving disables the save button until the next stop. Clearing works again now that the test is
  // stopped.
  page.SaveTestRecord();
  EXPECT_FALSE(page.Sb_Save->isEnabled()) << "saved once until the next stop";
  page.ClearCounters();
  EXPECT_EQ(Row(4), "003 0 0 0 0 0 0 0");
}

TEST_F(TestPageTest, AWaitBelow30msIsRefused) {
  // 29 is under the fake's limit of 30. The refused text is left selected in the field after the
  // message.
  page.Edt_time->setText("29");
  EXPECT_FALSE(page.StoreReplyWait());
  EXPECT_EQ(messages, std::vector<std::string>{"提示!:等待时间必须大于30毫秒"});
  EXPECT_EQ(page.Edt_time->selectedText(), "29");
}

}  // namespace
}  // namespace rovan
