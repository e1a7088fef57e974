// dorvik as a real process, headless, with a test host and the station
// simulator on a pty.
#include <filesystem>
#include <fstream>
#include <thread>

#include "dorvik/station/station_frames.h"
#include "tests/dorvik/dorvik_process_fixture.h"
#include "tests/support/process_cpu.h"

namespace dorvik {
namespace {

using platform::HostMessage;
using testing_support::ChildProcess;

// Both configuration files are removed before each case, so an earlier case leaves nothing behind.
// A nullopt means the file is absent; an empty vector means it exists but is empty. In "no such
// port" no simulator line was made, so COM3 cannot be opened. Every case must end with exit code 1
// and its own message.
TEST_F(DorvikProcess, StartUpChecksEndItWithTheirMessage) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> station, terminals;
    std::string message;
  } cases[] = {
      {"no station file", std::nullopt, std::vector<std::string>{"0071"}, "基站.txt文件不存在！"},
      {"empty station file", std::vector<std::string>{}, std::vector<std::string>{"0071"}, "请先配置基站信息！"},
      {"port digit not decimal", std::vector<std::string>{"1COMx"}, std::vector<std::string>{"0071"}, "请先配置基站信息！"},
      {"no such port", std::vector<std::string>{"1COM3"}, std::vector<std::string>{"0071"},
       "com3 not opend or thread not created."},
  };
  for (const auto& c : cases) {
    platform::RemoveFile(Txt(), "基站.txt");
    platform::RemoveFile(Txt(), "点菜机.txt");
    if (c.station) platform::WriteLines(Txt(), "基站.txt", *c.station);
    if (c.terminals) platform::WriteLines(Txt(), "点菜机.txt", *c.terminals);
    ChildProcess dorvik(DORVIK_BINARY, {std::to_string(kHostHandle)}, Output());
    auto code = dorvik.WaitExit(10000);
    ASSERT_TRUE(code) << c.name;
    EXPECT_EQ(*code, 1) << c.name;
    EXPECT_NE(ReadAll(Output()).find(c.message), std::string::npos) << c.name << ": " << ReadAll(Output());
  }
  // Started with no argument at all, dorvik exits with 2 rather than 1, and prints its own
  // message.
  ChildProcess bare(DORVIK_BINARY, {}, Output());
  EXPECT_EQ(bare.WaitExit(10000), 2);
  EXPECT_NE(ReadAll(Output()).find("没有参数"), std::string::npos);
}

TEST_F(DorvikProcess, AMessageFolderOthersMayWriteIsRefused) {
  std::string folder = root.Path() + "/shared-msg";
  std::filesystem::create_directories(folder);
  // perms::all makes the folder writable by others. Dorvik must refuse it with exit code 1, and
  // the folder must stay empty, showing that no socket was bound there.
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  setenv("HOSTMSG_DIR", folder.c_str(), 1);
  ChildProcess dorvik(DORVIK_BINARY, {std::to_string(kHostHandle)}, Output());
  // Restored as soon as the child is constructed, so only this child sees the shared folder.
  setenv("HOSTMSG_DIR", (root.Path() + "/msg").c_str(), 1);
  EXPECT_EQ(dorvik.WaitExit(10000), 1);
  EXPECT_NE(ReadAll(Output()).find("refusing to use it"), std::string::npos) << ReadAll(Output());
  EXPECT_TRUE(std::filesystem::is_empty(folder)) << "nothing bound there";
}

TEST_F(DorvikProcess, HelpAndVersionAnswerAndANormalStartSaysNothing) {
  ChildProcess help(DORVIK_BINARY, {"--help"}, Output());
  EXPECT_EQ(help.WaitExit(5000), 0);
  // rfind(text, 0) == 0 checks that the output starts with the usage line, not merely that it
  // contains it.
  EXPECT_EQ(ReadAll(Output()).rfind("usage: dorvik <host handle> | DEBUG", 0), 0u) << ReadAll(Output());
  ChildProcess version(DORVIK_BINARY, {"--version"}, Output());
  EXPECT_EQ(version.WaitExit(5000), 0);
  EXPECT_EQ(ReadAll(Output()).rfind("dorvik ", 0), 0u) << ReadAll(Output());

  unsetenv("XDG_RUNTIME_DIR");  // where Qt would complain about it
  auto line = StationWithTerminal7();
  tools::StationSimLine& station = *line;
  ChildProcess dorvik(DORVIK_BINARY, {std::to_string(kHostHandle)}, Output());
  ASSERT_TRUE(host->Receive(10000));
  // Three polls show dorvik running normally before it is closed. The output file must then be
  // empty from start to end.
  ASSERT_TRUE(station.WaitFor([](tools::StationSimulator& sim) { return sim.Find(7)->polls >= 3; }, 5000));
  ASSERT_TRUE(platform::PostHostMessage(dorvik.Pid(), {platform::kWmClose, 0, 0}));
  EXPECT_EQ(dorvik.WaitExit(10000), 0);
  EXPECT_EQ(ReadAll(Output()), "") << "nothing on standard error at a normal start and end";
}

// The station file is valid and the line exists, though the simulator is never started. Start-up
// therefore gets past the station checks and fails only on the terminal file. The two cases cover
// a missing file and an empty one.
TEST_F(DorvikProcess, TerminalFileChecksNeedTheLineToExist) {
  tools::StationSimLine station(root.Path() + "/lines", "COM3");
  platform::WriteLines(Txt(), "基站.txt", {"1COM3"});
  struct Case {
    std::optional<std::vector<std::string>> terminals;
    std::string message;
  } cases[] = {{std::nullopt, "点菜机.txt文件不存在！"}, {std::vector<std::string>{}, "请先为软件添加点菜机号！"}};
  for (const auto& c : cases) {
    platform::RemoveFile(Txt(), "点菜机.txt");
    if (c.terminals) platform::WriteLines(Txt(), "点菜机.txt", *c.terminals);
    ChildProcess dorvik(DORVIK_BINARY, {std::to_string(kHostHandle)}, Output());
    ASSERT_EQ(dorvik.WaitExit(10000), 1);
    EXPECT_NE(ReadAll(Output()).find(c.message), std::string::npos) << ReadAll(Output());
  }
}

TEST_F(DorvikProcess, ARequestAndItsReplyTravelByteExactAndPollingResumes) {
  platform::WriteLines(Txt(), "基站.txt", {"1COM3"});
  // Line 3 is not decimal: skipped, start-up goes on. Terminal 9 is another station's.
  platform::WriteLines(Txt(), "点菜机.txt", {"0071", "0082", "x0y1"});
  tools::StationSimLine station(root.Path() + "/lines", "COM3");
  station.With([](tools::StationSimulator& sim) { sim.AddTerminal(7).requests.push_back({"ZDCX", "000000000012", 54}); });
  station.Start();
  ChildProcess dorvik(DORVIK_BINARY, {std::to_string(kHostHandle)}, Output());

  // The first message announces dorvik and carries its pid in lParam. The second is the request
  // notice, with wParam 1 and lParam 1. T1.txt then holds the code, a space, the three-digit
  // terminal and CRLF, followed by the fields and CRLF.
  auto announce = host->Receive(10000);
  ASSERT_TRUE(announce) << ReadAll(Output());
  EXPECT_EQ(*announce, (HostMessage{0x500, 0, dorvik.Pid()}));
  auto notice = host->Receive(10000);
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, (HostMessage{0x500, 1, 1}));
  EXPECT_EQ(platform::ReadFileBytes(Txt(), "T1.txt"), "ZDCX 007\r\n000000000012\r\n");

  // The reply text is converted to CP936 so the bytes that reach the line can be compared exactly.
  std::string line = platform::Utf8ToCp936("消费金额: 114.00");
  // The reply echoes the request header, then its lines. The empty line produces no frame: only
  // "消费金额…", "OK" and the end frame FHJS appear below, three data frames in all.
  platform::WriteLines(Txt(), "R1.txt", {"ZDCX 007", line, "", "OK"});
  int pollsBefore = 0;
  // The poll count is recorded and the raw log cleared, so the checks below see only what dorvik
  // sends after the reply is posted.
  station.With([&](tools::StationSimulator& sim) {
    pollsBefore = sim.Find(7)->polls;
    sim.rawFromDorvik.clear();
  });
  ASSERT_TRUE(platform::PostHostMessage(dorvik.Pid(), {0x500, 0, 1}));
  ASSERT_TRUE(station.WaitFor([&](tools::StationSimulator& sim) {
    return sim.Find(7)->received.size() >= 3 && sim.Find(7)->polls > pollsBefore;
  }, 10000)) << "reply, end of reply and polling again";
  station.With([&](tools::StationSimulator& sim) {
    const auto& raw = sim.rawFromDorvik;
    std::vector<std::string> data;
    // Units longer than six bytes are data frames. A poll is exactly six bytes (see IsPoll), so
    // this filter drops the polls that resume after the reply.
    for (const auto& unit : raw) {
      if (unit.size() > 6) data.push_back(unit);
    }
    ASSERT_GE(data.size(), 3u);
    EXPECT_EQ(data[0], DataFrame(0xC1, 7, 1, false, "ZDCX", line)) << "the station's lead byte";
    EXPECT_EQ(data[1], DataFrame(0xC1, 7, 1, false, "ZDCX", "OK"));
    EXPECT_EQ(data[2], DataFrame(0xC1, 7, 1, false, "FHJS", ""));
  });

  ASSERT_TRUE(platform::PostHostMessage(dorvik.Pid(), {platform::kWmClose, 0, 0}));
  EXPECT_EQ(dorvik.WaitExit(10000), 0);
  std::string trace;
  // Both the non-decimal terminal line that was skipped and the "102 end" entry must appear in the
  // trace files.
  for (const auto& entry : std::filesystem::directory_iterator(Txt() + "/SYS")) trace += ReadAll(entry.path());
  EXPECT_NE(trace.find("x0y1"), std::string::npos) << "the skipped line is traced";
  EXPECT_NE(trace.find("102 end"), std::string::npos);
}

TEST_F(DorvikProcess, ShortMessagesReachKnownRecipientsOnlyAndDebugModeTalksToNobody) {
  platform::WriteLines(Txt(), "基站.txt", {"1COM3"});
  platform::WriteLines(Txt(), "点菜机.txt", {"0071", "0081"});
  tools::StationSimLine station(root.Path() + "/lines", "COM3");
  station.With([](tools::StationSimulator& sim) {
    sim.AddTerminal(7);
    sim.AddTerminal(8);
  });
  station.Start();
  // In DEBUG mode dorvik gets no host handle. It announces nothing, so the loop below waits up to
  // 5 s for its socket file, named after its pid, as the sign that it is up.
  ChildProcess dorvik(DORVIK_BINARY, {"DEBUG"}, Output());
  std::string socket = root.Path() + "/msg/" + std::to_string(dorvik.Pid());
  for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(host->Receive(300)) << "DEBUG: no message to any other window";
  // The station reports it lost its configuration: headless, the warning is
  // traced and nothing waits for an operator.
  std::string lost;
  station.With([&](tools::StationSimulator& sim) { lost = sim.StationLost(); });
  station.Send(lost);

  struct Case {
    std::string line;
    bool delivered;
  } cases[] = {{"008 009 to nobody", false}, {"0x8 007 not a number", false}, {"008 007 hello", true}};
  // Each case waits up to 1.5 s for terminal 7 to receive anything. This works only because the
  // two undelivered cases come first: once the third case is delivered, received stays non-empty.
  for (const auto& c : cases) {
    platform::WriteLines(Txt(), "DX.txt", {c.line});
    ASSERT_TRUE(platform::PostHostMessage(dorvik.Pid(), {0x500, 0, 0}));
    bool delivered = station.WaitFor([](tools::StationSimulator& sim) { return !sim.Find(7)->received.empty(); }, 1500);
    EXPECT_EQ(delivered, c.delivered) << c.line;
  }
  station.With([](tools::StationSimulator& sim) {
    ASSERT_FALSE(sim.Find(7)->received.empty());
    // Terminal 7 is shown the sender and the text, "008 hello", under the code "DX  ".
    EXPECT_EQ(sim.Find(7)->received[0], (std::pair<std::string, std::string>{"DX  ", "008 hello"}));
    ASSERT_GE(sim.Find(8)->received.size(), 2u) << "the sender is told it went";
    // The sender, terminal 8, gets the confirmation first and then the end frame FHJS.
    EXPECT_EQ(sim.Find(8)->received[0].second, platform::Utf8ToCp936("短信发送成功!"));
    EXPECT_EQ(sim.Find(8)->received[1].first, "FHJS");
  });
  ASSERT_TRUE(platform::PostHostMessage(dorvik.Pid(), {platform::kWmClose, 0, 0}));
  EXPECT_EQ(dorvik.WaitExit(10000), 0);
  // The station-lost warning reaches the output, and nothing waits for an operator.
  EXPECT_NE(ReadAll(Output()).find("基站信息已丢"), std::string::npos);
}

// The station hands on two requests in one transmission and asks the time
// 100 ms later: the host gets the second request only after answering the
// first, and the time query does not cut the wait for the host short.
TEST_F(DorvikProcess, RequestsArrivingTogetherReachTheHostOneAtATime) {
  auto line = StationWithTerminal7();
  tools::StationSimLine& station = *line;
  ChildProcess dorvik(DORVIK_BINARY, {std::to_string(kHostHandle)}, Output());
  ASSERT_TRUE(host->Receive(10000)) << ReadAll(Output());

  std::string burst, timeQuery;
  station.With([&](tools::StationSimulator& sim) {
    // Two requests are sent in one write. The KT fields "0012", "01" and "00004" reach T1.txt as
    // "0012 01 00004", and the four-character code "KT  " gives the header "KT   007".
    burst = RequestFrames(sim, 7, "KT  ", "0012" "01" "00004") + RequestFrames(sim, 7, "ZDCX", "000000000012");
    timeQuery = sim.TimeQuery();
  });
  station.Send(burst);
  auto first = host->Receive(5000);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (HostMessage{0x500, 1, 1}));
  EXPECT_EQ(platform::ReadFileBytes(Txt(), "T1.txt"), "KT   007\r\n0012 01 00004\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  station.Send(timeQuery);
  // The count is taken after the time query. If polling had resumed while the host still owed its
  // first answer, the count would grow during the 2.5 s wait below.
  int polls = 0;
  station.With([&](tools::StationSimulator& sim) { polls = sim.Find(7)->polls; });
  EXPECT_FALSE(host->Receive(2500)) << "no second notice before the first is answered";
  EXPECT_EQ(platform::ReadFileBytes(Txt(), "T1.txt"), "KT   007\r\n0012 01 00004\r\n");
  station.With([&](tools::StationSimulator& sim) {
    EXPECT_EQ(sim.Find(7)->polls, polls) << "polling still waits for the host after the time query";
  });

  platform::WriteLines(Txt(), "R1.txt", {"KT   007", "OPENED"});
  ASSERT_TRUE(platform::PostHostMessage(dorvik.Pid(), {0x500, 0, 1}));
  auto second = host->Receive(5000);
  ASSERT_TRUE(second);
  // The second notice carries wParam 2, and T1.txt now holds the second request. It was written
  // only after the first reply was posted.
  EXPECT_EQ(*second, (HostMessage{0x500, 2, 1}));
  EXPECT_EQ(platform::ReadFileBytes(Txt(), "T1.txt"), "ZDCX 007\r\n000000000012\r\n");
  platform::WriteLines(Txt(), "R1.txt", {"ZDCX 007", "BILL"});
  ASSERT_TRUE(platform::PostHostMessage(dorvik.Pid(), {0x500, 0, 1}));
  // Each answered request ends with one FHJS, so two end frames mean both replies have reached the
  // terminal.
  ASSERT_TRUE(station.WaitFor([](tools::StationSimulator& sim) {
    int ends = 0;
    for (const auto& [code, content] : sim.Find(7)->received) ends += code == "FHJS";
    return ends >= 2;
  }, 10000));
  station.With([](tools::StationSimulator& sim) {
    std::vector<std::string> answers;
    for (const auto& [code, content] : sim.Find(7)->received) {
      if (code != "FHJS" && code != "SJCX") answers.push_back(content);
    }
    EXPECT_EQ(answers, (std::vector<std::string>{"OPENED", "BILL"}));
  });
  ASSERT_TRUE(platform::PostHostMessage(dorvik.Pid(), {platform::kWmClose, 0, 0}));
  EXPECT_EQ(dorvik.WaitExit(10000), 0);
}

// A frame cut off after its code, followed by noise, completes its content
// from the noise: a request from terminal "hqI". It never reaches the host;
// the genuine request behind it does, and is answered.
TEST_F(DorvikProcess, ACutFrameFilledWithNoiseNeverReachesTheHost) {
  auto line = StationWithTerminal7();
  tools::StationSimLine& station = *line;
  auto dorvik = StartDorvik();

  std::string bytes;
  station.With([&](tools::StationSimulator& sim) {
    std::string cut = RequestFrames(sim, 7, "ZDCX", "Q999999");
    // The first 13 bytes are kept: preamble, header and code. The frame then takes its content
    // from the noise that follows.
    cut.resize(13);  // preamble, header and code; the content was lost
    bytes = cut + "xhqIbnGantw" + "e4^Zq!k" + RequestFrames(sim, 7, "ZDCX", "000000000012");
  });
  station.Send(bytes);
  auto notice = host->Receive(5000);
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, (HostMessage{0x500, 1, 1}));
  EXPECT_EQ(platform::ReadFileBytes(Txt(), "T1.txt"), "ZDCX 007\r\n000000000012\r\n");
  // The damaged frame is traced as naming no terminal and is dropped. Only the genuine request,
  // which follows the noise, produces the notice.
  EXPECT_NE(Trace().find("names no terminal: dropped as damaged"), std::string::npos);

  platform::WriteLines(Txt(), "R1.txt", {"ZDCX 007", "BILL"});
  ASSERT_TRUE(Post(*dorvik, 1));
  ASSERT_TRUE(station.WaitFor([](tools::StationSimulator& sim) { return Count(sim.Find(7)->received, "FHJS") >= 1; },
                              10000));
  station.With([](tools::StationSimulator& sim) {
    EXPECT_EQ(Shown(*sim.Find(7)), std::vector<std::string>{"BILL"});
  });
  // A second notice here would mean the damaged frame had reached the host after all.
  EXPECT_FALSE(host->Receive(1000)) << "nothing more for the host";
  ASSERT_TRUE(platform::PostHostMessage(dorvik->Pid(), {platform::kWmClose, 0, 0}));
  EXPECT_EQ(dorvik->WaitExit(10000), 0);
}

// WM_CLOSE while a long backlog ending in a time query is still being read:
// Dorvik ends at once and cleanly, and the host that closed it hears no more
// request notices.
TEST_F(DorvikProcess, ClosingDuringABacklogEndsPromptlyAndTellsTheHostNothingMore) {
  auto line = StationWithTerminal7();
  tools::StationSimLine& station = *line;
  ChildProcess dorvik(DORVIK_BINARY, {std::to_string(kHostHandle)}, Output());
  ASSERT_TRUE(host->Receive(10000)) << ReadAll(Output());

  std::string backlog;
  station.With([&](tools::StationSimulator& sim) {
    // The backlog holds 150 requests with distinct seven-digit table numbers and ends in a time
    // query. Most of it is still unread when WM_CLOSE is posted after the first notice.
    for (int i = 0; i < 150; ++i) backlog += RequestFrames(sim, 7, "CT  ", "TABLE" + std::to_string(1000000 + i));
    backlog += sim.TimeQuery();
  });
  station.Send(backlog);
  ASSERT_TRUE(host->Receive(5000)) << "the first request";
  auto closing = std::chrono::steady_clock::now();
  ASSERT_TRUE(platform::PostHostMessage(dorvik.Pid(), {platform::kWmClose, 0, 0}));
  EXPECT_EQ(dorvik.WaitExit(10000), 0) << ReadAll(Output());
  // The time is measured from posting WM_CLOSE. Exit code 0 must come within 2 s, even with the
  // backlog pending.
  EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(2));
  // Messages are drained until 200 ms pass with none. Any message with 0x500 in that time is a
  // request notice sent after the close.
  while (auto late = host->Receive(200)) {
    EXPECT_NE(late->message, 0x500u) << "a notice after WM_CLOSE: wParam " << late->wParam;
  }
  EXPECT_EQ(ReadAll(Output()).find("AddressSanitizer"), std::string::npos) << ReadAll(Output());
}

// The station's adapter is pulled for 5 s: dorvik does not spin, says so
// once, opens the line again by itself and serves the next request.
TEST_F(DorvikProcess, APulledLineIsOpenedAgainAndRequestsFlowAfterwards) {
  auto line = StationWithTerminal7();
  tools::StationSimLine& station = *line;
  ChildProcess dorvik(DORVIK_BINARY, {std::to_string(kHostHandle)}, Output());
  ASSERT_TRUE(host->Receive(10000)) << ReadAll(Output());
  ASSERT_TRUE(station.WaitFor([](tools::StationSimulator& sim) { return sim.Find(7)->polls >= 5; }, 5000));

  // The line goes away for 5 s. The test waits up to 1 s for the simulator to report it unplugged,
  // then lets 300 ms pass so the CPU sample covers only the time without the line.
  station.Unplug(5000);
  for (int i = 0; i < 100 && station.Plugged(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double cpuBefore = testing_support::ProcessCpuSeconds(dorvik.Pid());
  auto start = std::chrono::steady_clock::now();
  // Long enough for the 10 ms accounting ticks of /proc to resolve 1 %.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  double cpu = testing_support::ProcessCpuSeconds(dorvik.Pid()) - cpuBefore;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // CPU seconds divided by wall seconds gives the share of one core used. For example, 0.04 s over
  // 4 s is 1 %, which is compared with the idle limit.
  EXPECT_LT(cpu / seconds, testing_support::kIdleCpuLimit) << "CPU while the line is gone";

  // Waits up to 3 s more for the line to come back before queuing the next request.
  for (int i = 0; i < 300 && !station.Plugged(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(station.Plugged());
  int polls = 0;
  station.With([&](tools::StationSimulator& sim) {
    polls = sim.Find(7)->polls;
    sim.Find(7)->requests.push_back({"ZDCX", "000000000012", 54});
  });
  ASSERT_TRUE(station.WaitFor([&](tools::StationSimulator& sim) { return sim.Find(7)->polls > polls; }, 6000))
      << "polled again within 6 s of its return";
  auto notice = host->Receive(5000);
  ASSERT_TRUE(notice) << "a request after the return reaches the host";
  EXPECT_EQ(notice->lParam, 1);
  platform::WriteLines(Txt(), "R1.txt", {"ZDCX 007", "BILL"});
  ASSERT_TRUE(platform::PostHostMessage(dorvik.Pid(), {0x500, 0, 1}));
  EXPECT_TRUE(station.WaitFor([](tools::StationSimulator& sim) {
    for (const auto& [code, content] : sim.Find(7)->received) {
      if (code == "FHJS") return true;
    }
    return false;
  }, 5000)) << "the reply goes out: the mailbox and hold-offs did not wedge";

  ASSERT_TRUE(platform::PostHostMessage(dorvik.Pid(), {platform::kWmClose, 0, 0}));
  EXPECT_EQ(dorvik.WaitExit(10000), 0);
  std::string trace;
  for (const auto& entry : std::filesystem::directory_iterator(Txt() + "/SYS")) trace += ReadAll(entry.path());
  trace = platform::Cp936ToUtf8(trace);
  auto count = [&](const std::string& text) { return testing_support::Occurrences(trace, text); };
  // Despite the 5 s outage, the trace must report both the loss and the return exactly once.
  EXPECT_EQ(count("COM3 lost (the device hung up)"), 1);
  EXPECT_EQ(count("COM3 back after"), 1);
}

TEST_F(DorvikProcess, ADownloadReachesTheTerminalsAndAMissingRecordIsSentAgain) {
  platform::WriteLines(Txt(), "基站.txt", {"1COM3"});
  platform::WriteLines(Txt(), "点菜机.txt", {"0071", "0081", "0091"});
  // The first category is "001" followed by CP936 text and six spaces of padding. It goes out
  // split after its third character, as "001", a blank, then the rest.
  std::vector<std::string> categories = {std::string("001").append(platform::Utf8ToCp936("热菜")).append(6, ' '), "002ColdDishes"};
  platform::WriteLines(Txt(), "酒店名称.txt", {"Demo Hotel          "});
  platform::WriteLines(Txt(), "菜品类别表.txt", categories);
  // The operator ticks both terminals and two tables and presses send.
  setenv("DORVIK_DEMO_DOWNLOAD", "7,8,9:JDMC,CLB", 1);
  tools::StationSimLine station(root.Path() + "/lines", "COM3");
  station.With([](tools::StationSimulator& sim) {
    auto& seven = sim.AddTerminal(7);
    // Terminal 7 asks for records again and misses record 3. Terminal 8 finishes in the first
    // pass. Terminal 9 never answers the roll call.
    seven.rollCallAnswer = tools::DownloadAnswer::Resend;
    seven.missing = {3};  // it does not hear the second category
    sim.AddTerminal(8);   // finishes in the first pass
    sim.AddTerminal(9).rollCallAnswer = tools::DownloadAnswer::Silent;
  });
  station.Start();
  ChildProcess dorvik(DORVIK_BINARY, {std::to_string(kHostHandle)}, Output());
  ASSERT_TRUE(host->Receive(5000)) << "the announcement";
  // Posting 12 makes dorvik send lParam 11 to the host. The test waits up to 50 × 200 ms for that
  // message, then answers with 11, which lets the download start.
  ASSERT_TRUE(platform::PostHostMessage(dorvik.Pid(), {0x500, 0, 12}));
  bool asked = false;
  for (int i = 0; i < 50 && !asked; ++i) {
    auto m = host->Receive(200);
    asked = m && m->message == 0x500 && m->lParam == 11;
  }
  ASSERT_TRUE(asked) << "dorvik asks the host first: " << ReadAll(Output());
  int pollsBefore = 0;
  // Terminal 8's poll count is recorded before the download starts. It may grow by at most one
  // while the records go out.
  station.With([&](tools::StationSimulator& sim) { pollsBefore = sim.Find(8)->polls; });
  ASSERT_TRUE(platform::PostHostMessage(dorvik.Pid(), {0x500, 0, 11}));

  ASSERT_TRUE(station.WaitFor(
      [](tools::StationSimulator& sim) { return sim.Find(7)->finished > 0 && sim.Find(8)->finished > 0; }, 20000))
      << ReadAll(Output());
  station.With([&](tools::StationSimulator& sim) {
    for (int terminal : {7, 8}) {
      const auto& records = sim.Find(terminal)->records;
      // Records are keyed by index 1 to 3: the hotel name, then the two categories. Record 3 has
      // index 2 of count 2, so it is the second of two categories.
      ASSERT_EQ(records.size(), 3u) << terminal;
      EXPECT_EQ(records.at(1).tag, "JDMC");
      EXPECT_EQ(records.at(1).data, "Demo Hotel          ");
      // Categories go out as columns 1-3, a blank, columns 4-13.
      EXPECT_EQ(records.at(2).data, categories[0].substr(0, 3) + " " + categories[0].substr(3));
      EXPECT_EQ(records.at(3).data, "002 ColdDishes");
      EXPECT_EQ(records.at(3).index, 2);
      EXPECT_EQ(records.at(3).count, 2);
    }
    EXPECT_TRUE(sim.Find(7)->missing.empty()) << "the missing record came again";
    EXPECT_LE(sim.Find(8)->polls, pollsBefore + 1) << "no polling during the download";
  });
  // Terminal 9 never answers: ten passes call it, then ten QBJS end the
  // download and polling comes back.
  ASSERT_TRUE(station.WaitFor(
      [](tools::StationSimulator& sim) {
        // Exactly ten QBJS frames are needed, one for each of the ten passes in which terminal 9
        // is called.
        int ends = 0;
        for (const auto& unit : sim.rawFromDorvik) ends += unit.find("QBJS") != std::string::npos ? 1 : 0;
        return ends == 10;
      },
      10000));
  station.With([](tools::StationSimulator& sim) {
    int calls = 0;
    // Terminal 9 must be called with XZDM once per pass, ten times in all, before dorvik gives up
    // on it.
    for (const auto& [code, content] : sim.Find(9)->received) calls += code == "XZDM" ? 1 : 0;
    EXPECT_EQ(calls, 10) << "one call in each of ten passes";
  });
  int pollsAfter = 0;
  station.With([&](tools::StationSimulator& sim) { pollsAfter = sim.Find(8)->polls; });
  // At least two more polls of terminal 8 show that polling has come back after the last end
  // frame.
  EXPECT_TRUE(station.WaitFor([&](tools::StationSimulator& sim) { return sim.Find(8)->polls > pollsAfter + 1; }, 5000))
      << "polling resumes";
  ASSERT_TRUE(platform::PostHostMessage(dorvik.Pid(), {platform::kWmClose, 0, 0}));
  EXPECT_EQ(dorvik.WaitExit(10000), 0);
}

}  // namespace
}  // namespace dorvik

namespace dorvik {
namespace {

// A poll is exactly six bytes whose first five match this fixed prefix. The sixth byte is not
// checked.
bool IsPoll(const std::string& unit) { return unit.size() == 6 && unit.compare(0, 5, std::string("\0\0\0\xC0\x01", 5)) == 0; }

// The host permits a download at once after showing the window, whose
// station refresh is still under way, and shows it again during the
// records: from the first announcement to the last end frame the line
// carries no poll, and afterwards polling comes back.
TEST_F(DorvikProcess, NoPollFromTheFirstAnnouncementToTheLastEndFrame) {
  platform::WriteLines(Txt(), "基站.txt", {"1COM3"});
  platform::WriteLines(Txt(), "点菜机.txt", {"0071", "0081"});
  platform::WriteLines(Txt(), "酒店名称.txt", {"Demo Hotel          "});
  platform::WriteLines(Txt(), "菜品类别表.txt", {"001HotDishes ", "002ColdDishes", "003Soups     "});
  setenv("DORVIK_DEMO_DOWNLOAD", "7,8:JDMC,CLB", 1);
  tools::StationSimLine station(root.Path() + "/lines", "COM3");
  station.With([](tools::StationSimulator& sim) {
    sim.AddTerminal(7);
    sim.AddTerminal(8);
  });
  station.Start();
  auto dorvik = StartDorvik();
  // Posting 12 leads to lParam 11 from dorvik, and answering 11 starts the download. Once the
  // first record has arrived, 12 is posted again, so the window is shown a second time
  // mid-download.
  ASSERT_TRUE(Post(*dorvik, 12));
  ASSERT_TRUE(AwaitHost(11, 5000));
  ASSERT_TRUE(Post(*dorvik, 11));
  ASSERT_TRUE(station.WaitFor([](tools::StationSimulator& sim) { return !sim.records.empty(); }, 10000));
  ASSERT_TRUE(Post(*dorvik, 12));
  auto ends = [](tools::StationSimulator& sim) {
    int n = 0;
    for (const auto& unit : sim.rawFromDorvik) n += unit.find("QBJS") != std::string::npos ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(station.WaitFor([&](tools::StationSimulator& sim) { return ends(sim) == 10; }, 20000)) << ReadAll(Output());
  // The last unit dorvik sent must be a poll, which shows that polling resumed after the download.
  ASSERT_TRUE(station.WaitFor([](tools::StationSimulator& sim) { return IsPoll(sim.rawFromDorvik.back()); }, 5000))
      << "polling comes back";
  station.With([](tools::StationSimulator& sim) {
    const auto& raw = sim.rawFromDorvik;
    // first starts at raw.size(), so if no QBKS is found, ASSERT_LT fails instead of the scan
    // covering an empty range.
    size_t first = raw.size(), last = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i].find("QBKS") != std::string::npos) first = std::min(first, i);
      if (raw[i].find("QBJS") != std::string::npos) last = i;
    }
    ASSERT_LT(first, last);
    int polls = 0;
    // Every unit from the first QBKS through the last QBJS, inclusive, is checked, and none may be
    // a poll.
    for (size_t i = first; i <= last; ++i) polls += IsPoll(raw[i]) ? 1 : 0;
    EXPECT_EQ(polls, 0) << "polls during the download";
  });
  ASSERT_TRUE(platform::PostHostMessage(dorvik->Pid(), {platform::kWmClose, 0, 0}));
  EXPECT_EQ(dorvik->WaitExit(5000), 0);
}

}  // namespace
}  // namespace dorvik
