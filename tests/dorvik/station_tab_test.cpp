// Dorvik's base-station tab offscreen: the configuration exchange and its
// record, the failure after ten ticks, the hidden channels, the refresh
// sequence and the refusals, every pause on a timer.
#include "dorvik/ui/station_tab.h"

#include <QTest>
#include <gtest/gtest.h>

#include "dorvik/station/station_frames.h"
#include "tests/support/bytes.h"

namespace dorvik {
namespace {

using testing_support::ToHex;

class StationTabTest : public ::testing::Test {
 protected:
  StationTabTest() {
    StationTabLinks links;
    links.downloadRunning = [this] { return downloadRunning; };
    links.testRunning = [this] { return testRunning; };
    links.pausePolling = [this](PollPause) { events.push_back("pause"); };
    links.resumePolling = [this](PollPause) { events.push_back("resume"); };
    // Records every write; when acknowledges is set, writing the configuration command sets
    // ackFlag, which the tab's ticks wait for.
    links.write = [this](const std::string& bytes) {
      written.push_back(bytes);
      // The station acknowledges the configuration command, as the receive
      // side reports it.
      if (acknowledges && bytes == ConfigModeCommand()) state.ackFlag = 1;
    };
    links.showMessage = [this](const QString& text) { events.push_back("box " + text.toStdString()); };
    links.state = &state;
    tab.SetLinks(std::move(links));
  }
  void Choose(const char* channel, const char* number) {
    tab.ComboBox2->setCurrentText(channel);
    tab.ComboBox1->setCurrentText(number);
  }

  StationState state;
  TStationTab tab;
  bool downloadRunning = false, testRunning = false, acknowledges = true;
  std::vector<std::string> written, events;
};

TEST_F(StationTabTest, AnAcknowledgedConfigurationSendsTheDataStationRecord) {
  state.lostWarningShown = true;
  // Channel 3 and number 12 give the record "03 50 86 CC"; across these tests the third byte rises
  // by two per channel (0x86 for 3, 0x94 for A) and the fourth by one per number.
  Choose("3", "12");
  tab.BitBtn1->click();
  EXPECT_EQ(tab.BitBtn1->text(), QString::fromUtf8("传输"));
  EXPECT_FALSE(tab.BitBtn1->isEnabled());
  EXPECT_TRUE(state.configMode);
  // Waits out the pause before the command, one tick for the acknowledgement and the pause after
  // the record, with 200 ms to spare.
  QTest::qWait(kBeforeConfigCommandMs + kConfigTickMs + kAfterRecordMs + 200);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(ToHex(written[0]), "FF 23 DC 55 AA");
  EXPECT_EQ(ToHex(written[1]), "03 50 86 CC");
  // Polling is paused for the whole exchange and resumed before the success box.
  EXPECT_EQ(events, (std::vector<std::string>{"pause", "resume", "box 数据基站:信道3 编号12 已设置成功"}));
  EXPECT_FALSE(state.lostWarningShown) << "the station-lost warning may come again";
  EXPECT_FALSE(state.configMode);
  EXPECT_TRUE(tab.BitBtn1->isEnabled());
  EXPECT_EQ(tab.BitBtn1->text(), QString::fromUtf8("确定"));
}

TEST_F(StationTabTest, WithoutAnAcknowledgementItFailsAfterTenTicks) {
  acknowledges = false;
  tab.BitBtn1->click();
  // Eight of the ten ticks pass with polling still paused and nothing shown.
  QTest::qWait(kConfigTickMs * (kConfigTicks - 2));
  EXPECT_EQ(events, std::vector<std::string>{"pause"}) << "still waiting";
  // Three more ticks plus 100 ms take the wait past the tenth tick, where the tab gives up and
  // resumes polling.
  QTest::qWait(kConfigTickMs * 3 + 100);
  EXPECT_EQ(events, (std::vector<std::string>{"pause", "resume", "box 设置失败!请检查基站拨码开关是否正确"}));
  EXPECT_EQ(written.size(), 1u) << "no record";
  EXPECT_TRUE(tab.BitBtn1->isEnabled());
}

TEST_F(StationTabTest, SixDoubleClicksAddChannelsEightToFOnce) {
  // Five double-clicks change nothing; the sixth adds channels 8 to F, taking the list from 8 to
  // 16 entries.
  for (int i = 0; i < 5; ++i) tab.StationInfoDoubleClicked();
  EXPECT_EQ(tab.ComboBox2->count(), 8);
  EXPECT_TRUE(events.empty());
  // A seventh shows the same box but adds nothing, so the count stays 16.
  tab.StationInfoDoubleClicked();
  tab.StationInfoDoubleClicked();
  EXPECT_EQ(tab.ComboBox2->count(), 16);
  EXPECT_EQ(events, (std::vector<std::string>{"box FINISH!", "box FINISH!"}));
  Choose("A", "1");
  tab.BitBtn1->click();
  QTest::qWait(kBeforeConfigCommandMs + kConfigTickMs + 100);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(ToHex(written[1]), "03 50 94 C1");
}

TEST_F(StationTabTest, RefusalsAndAChannelThatIsNoHexadecimalNumber) {
  // "G" is in the list but is no hexadecimal digit, so the click is refused before anything is
  // written or paused.
  tab.ComboBox2->addItem("G");
  Choose("G", "1");
  tab.BitBtn1->click();
  downloadRunning = true;
  tab.BitBtn1->click();
  // A running download refuses both configuration and refresh; a running test refuses only the
  // refresh checked here.
  tab.RefreshStations();
  downloadRunning = false;
  testRunning = true;
  tab.RefreshStations();
  EXPECT_EQ(events, (std::vector<std::string>{"box 信道必须是 0 到 F 的十六进制数字！", "box 正在下载数据，请先停止下载！",
                                              "box 正在下载数据，请先停止下载！", "box 正在进行软件测试，请稍后再试！"}));
  EXPECT_TRUE(written.empty());
}

TEST_F(StationTabTest, ARefreshQueriesEveryStationBetweenBeginAndEnd) {
  tab.AddStationInfo("old");
  tab.RefreshStations();
  EXPECT_EQ(tab.mmoStationInfo->count(), 0);
  EXPECT_FALSE(tab.btnRefreshStation->isEnabled());
  // 17 writes, as the next test counts them, are the begin frame, one query per station and the
  // end frame, kQueryGapMs apart.
  QTest::qWait(kQueryGapMs * 17 + 300);
  std::vector<std::string> expected{QueryBeginFrame()};
  for (int station = 1; station <= kStationNumbers; ++station) expected.push_back(StationQueryFrame(station));
  expected.push_back(QueryEndFrame());
  EXPECT_EQ(written, expected);
  EXPECT_EQ(events, (std::vector<std::string>{"pause", "resume"}));
  EXPECT_TRUE(tab.btnRefreshStation->isEnabled());
}

// The window shown twice in quick succession: one refresh runs, so its
// queries are not interleaved with another's and its pause ends once, at
// its own end.
TEST_F(StationTabTest, ARefreshAskedForWhileOneRunsIsNotStartedAgain) {
  tab.RefreshStations();
  QTest::qWait(kQueryGapMs * 5);
  // Asked five gaps into a running refresh, this call starts nothing: the total stays 17 writes
  // and one pause-resume pair.
  tab.RefreshStations();
  QTest::qWait(kQueryGapMs * 17 + 300);
  EXPECT_EQ(written.size(), 17u);
  EXPECT_EQ(events, (std::vector<std::string>{"pause", "resume"}));
  tab.RefreshStations();  // and one after it has ended runs again
  QTest::qWait(kQueryGapMs * 17 + 300);
  EXPECT_EQ(written.size(), 34u);
}

}  // namespace
}  // namespace dorvik
