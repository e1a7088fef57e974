// A download whose station line is pulled out, through the real dorvik: no
// terminal can hear anything more, so the download ends as failed at once
// (never "下载完毕！"), and polling comes back once the line does.
#include <cstdio>
#include <functional>

#include "tests/dorvik/dorvik_process_fixture.h"

namespace dorvik {
namespace {

using testing_support::ChildProcess;

constexpr char kFinished[] = "下载完毕！";
constexpr char kFailed[] = "下载失败!";

// Waits for one of the download's ending messages on dorvik's output.
std::string AwaitEnding(const std::string& output, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = ReadAll(output);
    for (const char* ending : {kFinished, kFailed}) {
      if (text.find(std::string("dorvik: ") + ending) != std::string::npos) return ending;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

TEST_F(DorvikProcess, ALinePulledOutDuringADownloadEndsItAsFailedAndPollingResumes) {
  struct Case {
    const char* name;
    // True once the download has got where the line is pulled.
    std::function<bool(tools::StationSimulator&)> pullWhen;
  } cases[] = {
      {"while the records go out", [](tools::StationSimulator& sim) { return sim.records.size() >= 2; }},
      {"during the roll call",
       [](tools::StationSimulator& sim) { return Count(sim.Find(7)->received, "XZDM") >= 1; }},
  };
  platform::WriteLines(Txt(), "基站.txt", {"1COM3"});
  platform::WriteLines(Txt(), "点菜机.txt", {"0071"});
  platform::WriteLines(Txt(), "酒店名称.txt", {"Demo Hotel          "});
  std::vector<std::string> categories;
  for (int i = 1; i <= 12; ++i) {
    char row[16];
    std::snprintf(row, sizeof row, "%03dDishes%02d  ", i, i);
    categories.push_back(row);
  }
  platform::WriteLines(Txt(), "菜品类别表.txt", categories);
  setenv("DORVIK_DEMO_DOWNLOAD", "7:JDMC,CLB", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Output());
    tools::StationSimLine station(root.Path() + "/lines", "COM3");
    // Terminal 7 never answers the roll call: the roll call runs long
    // enough to pull the line in it.
    station.With([](tools::StationSimulator& sim) { sim.AddTerminal(7).rollCallAnswer = tools::DownloadAnswer::Silent; });
    station.Start();
    auto dorvik = StartDorvik();
    ASSERT_TRUE(Post(*dorvik, 12));
    ASSERT_TRUE(AwaitHost(11, 5000)) << ReadAll(Output());
    ASSERT_TRUE(Post(*dorvik, 11));
    ASSERT_TRUE(station.WaitFor(c.pullWhen, 20000)) << ReadAll(Output());

    auto pulled = std::chrono::steady_clock::now();
    station.Unplug(2000);
    std::string ending = AwaitEnding(Output(), 15000);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pulled).count();
    EXPECT_EQ(ending, kFailed) << "a download nothing more could reach is no success\n" << ReadAll(Output());
    EXPECT_LT(took, 3000) << "ended at once, not after the records or the roll call";

    for (int i = 0; i < 300 && !station.Plugged(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(station.Plugged());
    int polls = 0;
    station.With([&](tools::StationSimulator& sim) { polls = sim.Find(7)->polls; });
    EXPECT_TRUE(station.WaitFor([&](tools::StationSimulator& sim) { return sim.Find(7)->polls > polls + 1; }, 8000))
        << "polling resumes once the line is back\n" << ReadAll(Output());
    EXPECT_EQ(ReadAll(Output()).find(kFinished), std::string::npos) << "no success shown later either";

    ASSERT_TRUE(platform::PostHostMessage(dorvik->Pid(), {platform::kWmClose, 0, 0}));
    EXPECT_EQ(dorvik->WaitExit(10000), 0) << ReadAll(Output());
    EXPECT_FALSE(SanitizerReport(ReadAll(Output()))) << ReadAll(Output());
  }
}

}  // namespace
}  // namespace dorvik
