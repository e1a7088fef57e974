// Dorvik's window, built offscreen.
#include "dorvik/ui/main_form.h"

#include "dorvik/health/dorvik_health.h"

#include <QApplication>
#include <gtest/gtest.h>

namespace dorvik {
namespace {

TEST(MainForm, HasItsFixedLayoutAndOneEntryPerTerminalEverywhere) {
  TMainForm form;
  EXPECT_EQ(form.size(), QSize(630, 357));
  EXPECT_EQ(form.windowTitle(), QString::fromUtf8("无线点菜机管理"));
  ASSERT_EQ(form.pages->count(), 4);
  EXPECT_EQ(form.pages->tabText(0), QString::fromUtf8("监测"));
  EXPECT_EQ(form.pages->tabText(3), QString::fromUtf8("基站"));
  // AddTerminals fills every view from one list: two numbers give two icon entries, two children
  // under the test tree's root and two grid rows, with the number in column 0 and "0" in column 4.
  // MarkTerminalOn("008") then adds 开机 to the second entry's text.
  form.AddTerminals({"007", "008"}, "COM3");
  EXPECT_EQ(form.ListView1->count(), 2);
  EXPECT_EQ(form.testTab->TreeView1->topLevelItem(0)->childCount(), 2);
  EXPECT_EQ(form.downloadTab->TreeView2->topLevelItem(0)->text(0), QString::fromUtf8("无线点菜机"));
  EXPECT_EQ(form.testTab->StringGrid1->rowCount(), 2);
  EXPECT_EQ(form.testTab->StringGrid1->horizontalHeaderItem(7)->text(), QString::fromUtf8("接收误码率"));
  EXPECT_EQ(form.testTab->StringGrid1->item(1, 0)->text(), "008");
  EXPECT_EQ(form.testTab->StringGrid1->item(1, 4)->text(), "0");
  form.MarkTerminalOn("008");
  EXPECT_TRUE(form.ListView1->item(1)->text().contains(QString::fromUtf8("开机")));
}

// The details style's "关机" sub-items (one more with every choice of it)
// are not left behind in the icon styles.
TEST(MainForm, TheDetailsTextsStayInTheDetailsStyle) {
  TMainForm form;
  form.AddTerminals({"007", "008"}, "COM3");
  form.MarkTerminalOn("008");
  struct Step {
    int style;
    const char* seven;
    const char* eight;
  };
  // Each choice of style 2 adds one more "  关机" to every entry, so the second choice shows two of
  // them. Choosing style 1 or 0 afterwards shows only the number and any 开机.
  const Step steps[] = {
      {2, "007  关机", "008  开机  关机"},
      {1, "007", "008  开机"},
      {2, "007  关机  关机", "008  开机  关机  关机"},
      {0, "007", "008  开机"},
  };
  for (const auto& step : steps) {
    form.SetListStyle(step.style);
    EXPECT_EQ(form.ListView1->item(0)->text(), QString::fromUtf8(step.seven)) << step.style;
    EXPECT_EQ(form.ListView1->item(1)->text(), QString::fromUtf8(step.eight)) << step.style;
  }
}

// The link-health view style shows what the link counted per terminal, and
// every row turns red while the station's line is lost.
TEST(MainForm, TheLinkHealthStyleShowsEachTerminalsCountsAndALostLine) {
  TMainForm form;
  form.AddTerminals({"007", "008"}, "COM3");
  DorvikHealth& health = Health();
  TerminalHealth& seven = TerminalHealthOf(7);
  // The Health() counters are shared by the whole process and kept from test to test, so the
  // expected counts are the current values plus what this test adds.
  uint64_t polls = seven.polls.Get() + 12, heard = seven.heard.Get() + 2;
  seven.polls.Add(12);
  seven.heard.Add(2);
  // A last-heard time 5000 ms before now reads as 5 秒前 in column 5, and while the station is up
  // row 0 keeps the default brush.
  seven.lastHeardUnixMs.Set(UnixNowMs() - 5000);
  health.station.up.Set(1);
  form.SetListStyle(3);
  EXPECT_EQ(form.monitorStack->currentWidget(), form.healthTable);
  EXPECT_EQ(form.healthTable->item(0, 1)->text(), QString::number(polls));
  EXPECT_EQ(form.healthTable->item(0, 2)->text(), QString::number(heard));
  EXPECT_EQ(form.healthTable->item(0, 5)->text(), QString::fromUtf8("5 秒前"));
  EXPECT_EQ(form.healthTable->item(0, 0)->background(), QBrush());

  health.station.up.Set(0);
  // With station.up at 0, RefreshHealth colours the rows so that red outweighs green, checked here
  // on row 1, column 3.
  form.RefreshHealth();
  EXPECT_GT(form.healthTable->item(1, 3)->background().color().red(),
            form.healthTable->item(1, 3)->background().color().green());
  form.SetListStyle(0);
  EXPECT_EQ(form.monitorStack->currentWidget(), form.ListView1) << "the icons come back";
  // Set back to 1 so that tests run after this one find the station up.
  health.station.up.Set(1);
}

TEST(MainForm, TheTestTreeTicksOneTerminalAtATime) {
  TMainForm form;
  std::vector<std::string> traces;
  TestTabLinks links;
  links.trace = [&](const std::string& t) { traces.push_back(t); };
  form.testTab->SetLinks(links);
  form.AddTerminals({"007", "008"}, "COM3");
  QTreeWidgetItem* root = form.testTab->TreeView1->topLevelItem(0);
  form.testTab->TestTreeClicked(root->child(0));
  // Ticking the second terminal clears the tick on the first. The trace callback records "114"
  // first and "114 end" last.
  form.testTab->TestTreeClicked(root->child(1));
  EXPECT_EQ(root->child(0)->checkState(0), Qt::Unchecked);
  EXPECT_EQ(root->child(1)->checkState(0), Qt::Checked);
  form.testTab->TestTreeClicked(root->child(1));
  EXPECT_EQ(root->child(1)->checkState(0), Qt::Unchecked) << "a ticked one unticks";
  EXPECT_EQ(traces.front(), "114");
  EXPECT_EQ(traces.back(), "114 end");
}

}  // namespace
}  // namespace dorvik

int main(int argc, char** argv) {
  // The offscreen platform must be chosen before QApplication is built, and the application must
  // exist before any test creates a widget.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
