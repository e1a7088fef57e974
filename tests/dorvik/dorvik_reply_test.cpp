// Replies and short messages through the real dorvik: a reply moves the
// request outbox on only when it answers the request the host holds, every
// reply the host announces reaches its terminal and none twice, and a short
// message keeps the text and the recipient it was checked with.
#include <algorithm>
#include <functional>

#include "tests/dorvik/dorvik_process_fixture.h"

namespace dorvik {
namespace {

using testing_support::ChildProcess;

std::string OpenTable(const std::string& table) { return "KT   007\r\n" + table + " 01 00004\r\n"; }

// Terminal 7 sends these requests of one code in a single transmission.
void SendBurst(tools::StationSimLine& station, const std::string& code, const std::vector<std::string>& contents) {
  std::string burst;
  station.With([&](tools::StationSimulator& sim) {
    for (const auto& content : contents) burst += RequestFrames(sim, 7, code, content);
  });
  station.Send(burst);
}

// Three requests of one terminal wait together. Notices that bring no
// answer to the request the host holds free nothing: the host reads each
// request once, in order, and the terminal gets each answer once; a reply
// the host sends of its own accord still reaches the terminal.
TEST_F(DorvikProcess, OnlyTheAnswerToTheHeldRequestLetsTheNextOneGo) {
  auto line = StationWithTerminal7();
  tools::StationSimLine& station = *line;
  auto dorvik = StartDorvik();
  SendBurst(station, "KT  ", {"00110100004", "00220100004", "00330100004"});
  ASSERT_TRUE(AwaitHost(1, 5000)) << ReadAll(Output());
  std::vector<std::string> hostRead{platform::ReadFileBytes(Txt(), "T1.txt").value_or("")};

  auto answer = [&](const std::string& table) {
    platform::WriteLines(Txt(), "R1.txt", {"KT   007", "OPENED " + table});
    ASSERT_TRUE(Post(*dorvik, 1));
  };
  // Each of these leaves the host with table 11.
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
  ASSERT_TRUE(station.WaitFor([](tools::StationSimulator& sim) { return Count(sim.Find(7)->received, "FHJS") >= 1; }, 5000));
  station.With([](tools::StationSimulator& sim) {
    EXPECT_EQ(Shown(*sim.Find(7)), std::vector<std::string>{"BILL"}) << "only the announced bill";
  });

  answer("11");
  // The host posts its notice twice: nothing is sent twice and the request
  // the host is given next stays with it.
  ASSERT_TRUE(Post(*dorvik, 1));
  ASSERT_TRUE(AwaitHost(1, 5000));
  hostRead.push_back(platform::ReadFileBytes(Txt(), "T1.txt").value_or(""));
  EXPECT_FALSE(AwaitHost(1, 1000)) << "a repeated notice answers nothing";
  answer("22");
  ASSERT_TRUE(AwaitHost(1, 5000));
  hostRead.push_back(platform::ReadFileBytes(Txt(), "T1.txt").value_or(""));
  answer("33");
  ASSERT_TRUE(station.WaitFor([](tools::StationSimulator& sim) { return Count(sim.Find(7)->received, "FHJS") >= 4; }, 5000));
  ASSERT_TRUE(Post(*dorvik, 1));  // and once more at the end
  std::this_thread::sleep_for(std::chrono::milliseconds(800));

  EXPECT_EQ(hostRead, (std::vector<std::string>{OpenTable("0011"), OpenTable("0022"), OpenTable("0033")}));
  station.With([](tools::StationSimulator& sim) {
    EXPECT_EQ(Shown(*sim.Find(7)), (std::vector<std::string>{"BILL", "OPENED 11", "OPENED 22", "OPENED 33"}));
    EXPECT_EQ(Count(sim.Find(7)->received, "FHJS"), 4);
  });
  ASSERT_TRUE(platform::PostHostMessage(dorvik->Pid(), {platform::kWmClose, 0, 0}));
  EXPECT_EQ(dorvik->WaitExit(5000), 0);
  EXPECT_FALSE(SanitizerReport(ReadAll(Output()))) << ReadAll(Output());
}

// A terminal asks for its bill twice and the host answers both times with
// the same text in a file that looks unchanged: size, time stamp and inode
// are those of the first answer. The second request awaits its answer, so
// the terminal gets it, and the host is free for the next request; the
// notice posted once more sends nothing.
TEST_F(DorvikProcess, AnEqualAnswerInAFileThatLooksUnchangedAnswersTheNewRequest) {
  auto line = StationWithTerminal7();
  tools::StationSimLine& station = *line;
  auto dorvik = StartDorvik();
  std::string prepared = root.Path() + "/bill.txt";
  std::ofstream(prepared, std::ios::binary) << "ZDCX 007\r\nBILL 12.00\r\n";
  struct Case {
    const char* name;
    std::function<void()> answer;
    std::string shown;
  } cases[] = {
      {"copied from a prepared reply keeping its time stamp", [&] { CopyReplyKeepingItsTime(prepared); }, "BILL 12.00"},
      {"rewritten within one second of a file system of whole seconds",
       [&] { WriteReplyWithTime("ZDCX 007\r\nPAID\r\n", timespec{1797000000, 0}); }, "PAID"},
  };
  int ends = 0;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int ask = 0; ask < 2; ++ask) {
      station.With([](tools::StationSimulator& sim) { sim.Find(7)->requests.push_back({"ZDCX", "000000000012", 54}); });
      ASSERT_TRUE(AwaitHost(1, 5000)) << "the request reaches the host: " << ReadAll(Output());
      c.answer();
      ASSERT_TRUE(Post(*dorvik, 1));
      ++ends;
      expected.push_back(c.shown);
      EXPECT_TRUE(station.WaitFor([&](tools::StationSimulator& sim) { return Count(sim.Find(7)->received, "FHJS") >= ends; },
                                  5000))
          << "answer " << ask + 1 << " reaches the terminal";
    }
    ASSERT_TRUE(Post(*dorvik, 1));  // the last notice again
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
  }
  station.With([&](tools::StationSimulator& sim) {
    EXPECT_EQ(Shown(*sim.Find(7)), expected);
    EXPECT_EQ(Count(sim.Find(7)->received, "FHJS"), ends);
  });
  ASSERT_TRUE(platform::PostHostMessage(dorvik->Pid(), {platform::kWmClose, 0, 0}));
  EXPECT_EQ(dorvik->WaitExit(5000), 0);
  EXPECT_FALSE(SanitizerReport(ReadAll(Output()))) << ReadAll(Output());
}

// Terminal 7 asks for three bills in a row. The host answers the first and
// posts its notice once more, unchanged, after dorvik has handed it the
// second request: that notice sends the first answer to nobody again and
// frees nothing, so the second request gets only its own answer.
TEST_F(DorvikProcess, ANoticeRepeatedAfterTheNextRequestWasHandedOverSendsNothingAndFreesNothing) {
  auto line = StationWithTerminal7();
  tools::StationSimLine& station = *line;
  auto dorvik = StartDorvik();
  SendBurst(station, "ZDCX", {"000000000018", "000000000019", "000000000020"});
  ASSERT_TRUE(AwaitHost(1, 5000)) << ReadAll(Output());
  auto answer = [&](const std::string& text, int ends) {
    platform::WriteLines(Txt(), "R1.txt", {"ZDCX 007", text});
    ASSERT_TRUE(Post(*dorvik, 1));
    ASSERT_TRUE(station.WaitFor([&](tools::StationSimulator& sim) { return Count(sim.Find(7)->received, "FHJS") >= ends; },
                                5000))
        << text << " reaches the terminal";
  };
  answer("ANSWER-ONE", 1);
  ASSERT_TRUE(AwaitHost(1, 5000)) << "the second request";
  ASSERT_EQ(platform::ReadFileBytes(Txt(), "T1.txt"), std::string("ZDCX 007\r\n000000000019\r\n"));

  ASSERT_TRUE(Post(*dorvik, 1));  // R1.txt as it was
  EXPECT_FALSE(AwaitHost(1, 1200)) << "the repeated notice freed the second request";
  EXPECT_EQ(platform::ReadFileBytes(Txt(), "T1.txt"), std::string("ZDCX 007\r\n000000000019\r\n"));
  answer("ANSWER-TWO", 2);
  ASSERT_TRUE(AwaitHost(1, 5000)) << "the third request";
  answer("ANSWER-THREE", 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  station.With([](tools::StationSimulator& sim) {
    EXPECT_EQ(Shown(*sim.Find(7)), (std::vector<std::string>{"ANSWER-ONE", "ANSWER-TWO", "ANSWER-THREE"}));
    EXPECT_EQ(Count(sim.Find(7)->received, "FHJS"), 3);
  });
  ASSERT_TRUE(platform::PostHostMessage(dorvik->Pid(), {platform::kWmClose, 0, 0}));
  EXPECT_EQ(dorvik->WaitExit(5000), 0);
  EXPECT_FALSE(SanitizerReport(ReadAll(Output()))) << ReadAll(Output());
}

// The host announces replies that answer no request awaiting one: each goes
// to the terminal its head names, once, and none lets the request the host
// holds be replaced.
TEST_F(DorvikProcess, EveryReplyTheHostAnnouncesReachesTheTerminalItNames) {
  platform::WriteLines(Txt(), "基站.txt", {"1COM3"});
  platform::WriteLines(Txt(), "点菜机.txt", {"0071", "0081"});
  tools::StationSimLine station(root.Path() + "/lines", "COM3");
  station.With([](tools::StationSimulator& sim) {
    sim.AddTerminal(7);
    sim.AddTerminal(8);
  });
  station.Start();
  auto dorvik = StartDorvik();
  station.With([](tools::StationSimulator& sim) { sim.Find(7)->requests.push_back({"KT  ", "001101" "00004", 54}); });
  ASSERT_TRUE(AwaitHost(1, 5000)) << ReadAll(Output());
  platform::WriteLines(Txt(), "R1.txt", {"KT   007", "OPENED 11"});
  ASSERT_TRUE(Post(*dorvik, 1));
  ASSERT_TRUE(station.WaitFor([](tools::StationSimulator& sim) { return Count(sim.Find(7)->received, "FHJS") >= 1; }, 5000));
  station.With([](tools::StationSimulator& sim) { sim.Find(7)->requests.push_back({"ZDCX", "000000000011", 54}); });
  ASSERT_TRUE(AwaitHost(1, 5000)) << "the bill query is with the host";

  struct Case {
    const char* name;
    std::vector<std::string> reply;
    int terminal;
    std::vector<std::string> shown;  // what the terminal shows of it
    bool withShortMessage = false;
  } cases[] = {
      {"a second reply to terminal 7", {"KT   007", "TABLE 11 IS READY"}, 7, {"TABLE 11 IS READY"}},
      {"a reply of the head alone", {"CT   007"}, 7, {}},
      {"a reply to a terminal that sent nothing", {"ZDCX 008", "BILL FOR 8"}, 8, {"BILL FOR 8"}},
      {"a reply posted together with a short message", {"CT   007", "SEE THE MANAGER"}, 7, {"SEE THE MANAGER", "008 HELLO 7"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int ends = 0;
    std::vector<std::string> before;
    station.With([&](tools::StationSimulator& sim) {
      ends = Count(sim.Find(c.terminal)->received, "FHJS");
      before = Shown(*sim.Find(c.terminal));
    });
    platform::WriteLines(Txt(), "R1.txt", c.reply);
    if (c.withShortMessage) platform::WriteLines(Txt(), "DX.txt", {"008 007 HELLO 7"});
    ASSERT_TRUE(Post(*dorvik, 1));
    if (c.withShortMessage) {
      ASSERT_TRUE(Post(*dorvik, 0));
    }
    ASSERT_TRUE(Post(*dorvik, 1)) << "its notice twice";
    EXPECT_TRUE(station.WaitFor([&](tools::StationSimulator& sim) { return Count(sim.Find(c.terminal)->received, "FHJS") > ends; },
                                5000))
        << "the reply's end reaches terminal " << c.terminal;
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    station.With([&](tools::StationSimulator& sim) {
      std::vector<std::string> shown = Shown(*sim.Find(c.terminal));
      shown.erase(shown.begin(), shown.begin() + static_cast<std::ptrdiff_t>(std::min(before.size(), shown.size())));
      EXPECT_EQ(shown, c.shown);
    });
  }
  EXPECT_FALSE(AwaitHost(1, 200)) << "no reply among them freed the host's request";
  EXPECT_EQ(platform::ReadFileBytes(Txt(), "T1.txt"), "ZDCX 007\r\n000000000011\r\n");
  platform::WriteLines(Txt(), "R1.txt", {"ZDCX 007", "BILL 11"});
  ASSERT_TRUE(Post(*dorvik, 1));
  ASSERT_TRUE(station.WaitFor([](tools::StationSimulator& sim) { return Count(sim.Find(7)->received, "FHJS") >= 5; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  station.With([](tools::StationSimulator& sim) {
    EXPECT_EQ(Shown(*sim.Find(7)),
              (std::vector<std::string>{"OPENED 11", "TABLE 11 IS READY", "SEE THE MANAGER", "008 HELLO 7", "BILL 11"}));
    EXPECT_EQ(Count(sim.Find(7)->received, "FHJS"), 5) << "each reply once";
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
