// Replies and short messages through the real dorvik: a reply moves the
// request outbox on only when it answers the request the host holds, no
// reply reaches a terminal twice, and a short message keeps the text and the
// recipient it was checked with.
#include "tests/dorvik/dorvik_process_fixture.h"

namespace dorvik {
namespace {

using testing_support::ChildProcess;

std::string OpenTable(const std::string& table) { return "KT   007\r\n" + table + " 01 00004\r\n"; }

// Three requests of one terminal wait together. Notices that bring no
// answer to the request the host holds free nothing: the host reads each
// request once, in order, and the terminal gets each answer once.
TEST_F(DorvikProcess, OnlyTheAnswerToTheHeldRequestLetsTheNextOneGo) {
  auto line = StationWithTerminal7();
  tools::StationSimLine& station = *line;
  auto dorvik = StartDorvik();
  std::string burst;
  station.With([&](tools::StationSimulator& sim) {
    for (const char* table : {"0011", "0022", "0033"}) burst += RequestFrames(sim, 7, "KT  ", std::string(table) + "01" "00004");
  });
  station.Send(burst);
  ASSERT_TRUE(AwaitHost(1, 5000)) << ReadAll(Output());
  std::vector<std::string> hostRead{platform::ReadFileBytes(Txt(), "T1.txt").value_or("")};

  auto answer = [&](const std::string& table) {
    platform::WriteLines(Txt(), "R1.txt", {"KT   007", "OPENED " + table});
    ASSERT_TRUE(Post(*dorvik, 1));
  };
  // Each of these leaves the host with table 11 and the terminal without
  // any answer.
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> reply;
  } nothingAnswered[] = {
      {"no reply file", std::nullopt},
      {"a head that names no terminal", std::vector<std::string>{"KT   0x7", "OPENED ??"}},
      {"the answer to a request nobody made", std::vector<std::string>{"ZDCX 007", "BILL"}},
  };
  for (const auto& c : nothingAnswered) {
    platform::RemoveFile(Txt(), "R1.txt");
    if (c.reply) platform::WriteLines(Txt(), "R1.txt", *c.reply);
    ASSERT_TRUE(Post(*dorvik, 1));
    EXPECT_FALSE(AwaitHost(1, 800)) << c.name << ": no further notice";
    EXPECT_EQ(platform::ReadFileBytes(Txt(), "T1.txt"), OpenTable("0011")) << c.name;
  }
  station.With([](tools::StationSimulator& sim) { EXPECT_TRUE(Shown(*sim.Find(7)).empty()); });

  answer("11");
  ASSERT_TRUE(AwaitHost(1, 5000));
  hostRead.push_back(platform::ReadFileBytes(Txt(), "T1.txt").value_or(""));
  // The same notice again, R1.txt untouched: nothing is sent twice and the
  // request the host now holds stays.
  ASSERT_TRUE(Post(*dorvik, 1));
  EXPECT_FALSE(AwaitHost(1, 1000)) << "a repeated notice answers nothing";
  answer("22");
  ASSERT_TRUE(AwaitHost(1, 5000));
  hostRead.push_back(platform::ReadFileBytes(Txt(), "T1.txt").value_or(""));
  answer("33");
  ASSERT_TRUE(station.WaitFor([](tools::StationSimulator& sim) { return Count(sim.Find(7)->received, "FHJS") >= 3; }, 5000));
  ASSERT_TRUE(Post(*dorvik, 1));  // and once more at the end
  std::this_thread::sleep_for(std::chrono::milliseconds(800));

  EXPECT_EQ(hostRead, (std::vector<std::string>{OpenTable("0011"), OpenTable("0022"), OpenTable("0033")}));
  station.With([](tools::StationSimulator& sim) {
    EXPECT_EQ(Shown(*sim.Find(7)), (std::vector<std::string>{"OPENED 11", "OPENED 22", "OPENED 33"}));
    EXPECT_EQ(Count(sim.Find(7)->received, "FHJS"), 3);
  });
  ASSERT_TRUE(platform::PostHostMessage(dorvik->Pid(), {platform::kWmClose, 0, 0}));
  EXPECT_EQ(dorvik->WaitExit(5000), 0);
  EXPECT_FALSE(SanitizerReport(ReadAll(Output()))) << ReadAll(Output());
}

// The host relays two short messages 100 ms apart, rewriting DX.txt in
// between: each recipient gets its own text, each sender its confirmation.
TEST_F(DorvikProcess, ShortMessagesKeepTheTextTheyWereCheckedWith) {
  platform::WriteLines(Txt(), "基站.txt", {"1COM3"});
  platform::WriteLines(Txt(), "点菜机.txt", {"0071", "0081", "0091"});
  tools::StationSimLine station(root.Path() + "/lines", "COM3");
  station.With([](tools::StationSimulator& sim) {
    for (int t : {7, 8, 9}) sim.AddTerminal(t);
  });
  station.Start();
  auto dorvik = StartDorvik();
  platform::WriteLines(Txt(), "DX.txt", {"009 007 FOR-SEVEN"});
  ASSERT_TRUE(Post(*dorvik, 0));
  // The host writes its next message once dorvik has taken this one in (its
  // trace says 10461), long before the first one's send job runs; a slow
  // (sanitized) dorvik must not read the second text for the first notice.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Trace().find("10461") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  platform::WriteLines(Txt(), "DX.txt", {"009 008 FOR-EIGHT"});
  ASSERT_TRUE(Post(*dorvik, 0));
  ASSERT_TRUE(station.WaitFor([](tools::StationSimulator& sim) {
    return !sim.Find(7)->received.empty() && !sim.Find(8)->received.empty() && Count(sim.Find(9)->received, "FHJS") >= 2;
  }, 10000)) << ReadAll(Output());
  station.With([](tools::StationSimulator& sim) {
    EXPECT_EQ(Shown(*sim.Find(7)), std::vector<std::string>{"009 FOR-SEVEN"});
    EXPECT_EQ(Shown(*sim.Find(8)), std::vector<std::string>{"009 FOR-EIGHT"});
    EXPECT_EQ(Count(sim.Find(9)->received, "DX  "), 2) << "the sender is told twice";
  });
  ASSERT_TRUE(platform::PostHostMessage(dorvik->Pid(), {platform::kWmClose, 0, 0}));
  EXPECT_EQ(dorvik->WaitExit(5000), 0);
}

}  // namespace
}  // namespace dorvik
