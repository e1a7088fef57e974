// rovan as a real process, headless, with a test host on the message folder
// and simulated terminals on ptys.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/cp936.h"
#include "platform/exchange_files.h"
#include "platform/host_messages.h"
#include "rovan/hub/settings_file.h"
#include "rovan/link/frame_codec.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_client.h"
#include "tests/support/process_cpu.h"
#include "tests/rovan/rovan_process_fixture.h"
#include "tests/support/temp_folder.h"
#include "tools/common/loopback_port.h"
#include "tools/terminal-sim/sim_line.h"

namespace rovan {
namespace {

TEST_F(RovanProcess, ARequestTravelsToTheHostAndTheAnswerBackByteExact) {
  tools::SimLine line(root.Path() + "/lines", "Com1");
  line.With([](tools::TerminalSimulator& sim) {
    sim.AddTerminal(8);
    sim.AddTerminal(7).requests.push_back({13, "00120100004", 50});
  });
  line.Start();
  auto rovan = StartRovan();
  auto announce = Next();
  ASSERT_TRUE(announce);
  EXPECT_EQ(*announce, (HostMessage{0x500, rovan->Pid(), rovan->Pid()}));

  auto notice = NextOf(0x500);
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, (HostMessage{0x500, 0, 1}));
  EXPECT_EQ(platform::ReadFileBytes(Txt(), "T1.Txt"), "KT   007\r\n0012 01 00004\r\n");

  // 19 bytes, then a character that would straddle the end of the screen line.
  std::string first = platform::Utf8ToCp936("开台成功,请点菜。本");
  std::string rest = platform::Utf8ToCp936("桌共四位客人");
  platform::WriteLines(Txt(), "r1.txt", {"kt   007", first + rest, "OK"});
  ASSERT_TRUE(platform::PostHostMessage(rovan->Pid(), {0x500, 0, 1}));
  ASSERT_TRUE(line.WaitFor([](tools::TerminalSimulator& sim) { return sim.Find(7)->answerFrames.size() == 2; }, 5000));
  std::string screen = first + " " + rest + std::string(8, ' ') + "OK" + std::string(18, ' ');
  line.With([&](tools::TerminalSimulator& sim) {
    const auto& frames = sim.Find(7)->answerFrames;
    EXPECT_EQ(frames[0], PacketFrame(7, 13, 2, 1, screen.substr(0, 50)));
    EXPECT_EQ(frames[1], PacketFrame(7, 13, 2, 2, screen.substr(50)));
  });

  Close(*rovan, rovan->Pid());
  EXPECT_FALSE(std::filesystem::exists(root.Path() + "/msg/" + std::to_string(rovan->Pid())))
      << "rovan removes its socket";
}

// Terminal 007 on line 1 waits for its bill; a late answer for terminal 007
// of line 2 (same header) is announced meanwhile. Line 1 gets its own answer.
TEST_F(RovanProcess, AnAnswerForAnotherLineNeverReachesTheTerminalBeingServed) {
  platform::WriteLines(Txt(), "基站.Txt", {"1  Com1", "2  Com2"});
  platform::WriteLines(Txt(), "点菜机.Txt", {"0071", "0072"});
  tools::SimLine line1(root.Path() + "/lines", "Com1");
  tools::SimLine line2(root.Path() + "/lines", "Com2");
  line1.With([](tools::TerminalSimulator& sim) { sim.AddTerminal(7).requests.push_back({26, "0012", 50}); });
  line2.With([](tools::TerminalSimulator& sim) { sim.AddTerminal(7); });
  line1.Start();
  line2.Start();
  auto rovan = StartRovan();
  ASSERT_TRUE(Next());
  auto notice = NextOf(0x500);
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, (HostMessage{0x500, 0, 1}));
  platform::WriteLines(Txt(), "R2.Txt", {"ZDCX 007", "WRONG"});
  ASSERT_TRUE(platform::PostHostMessage(rovan->Pid(), {0x500, 0, 2}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  platform::WriteLines(Txt(), "R1.Txt", {"ZDCX 007", "RIGHT"});
  ASSERT_TRUE(platform::PostHostMessage(rovan->Pid(), {0x500, 0, 1}));
  ASSERT_TRUE(line1.WaitFor([](tools::TerminalSimulator& sim) { return !sim.Find(7)->answerFrames.empty(); }, 5000));
  line1.With([](tools::TerminalSimulator& sim) {
    EXPECT_EQ(sim.Find(7)->answerFrames[0].substr(8, 5), "RIGHT");
    EXPECT_EQ(sim.Find(7)->answerFrames.size(), 1u);
  });
  line2.With([](tools::TerminalSimulator& sim) { EXPECT_TRUE(sim.Find(7)->answerFrames.empty()); });
  Close(*rovan, rovan->Pid());
}

// The adapter is pulled for 5 s: rovan does not spin on the lost line, says
// so once, and polls the line again once it is back.
TEST_F(RovanProcess, APulledLineIsOpenedAgainWithoutSpinning) {
  tools::SimLine line(root.Path() + "/lines", "Com1");
  line.With([](tools::TerminalSimulator& sim) { sim.AddTerminal(7); });
  line.Start();
  auto rovan = StartRovan();
  ASSERT_TRUE(Next());
  ASSERT_TRUE(line.WaitFor([](tools::TerminalSimulator& sim) { return sim.Find(7)->polls >= 5; }, 5000));

  line.Unplug(5000);
  for (int i = 0; i < 100 && line.Plugged(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double cpuBefore = testing_support::ProcessCpuSeconds(rovan->Pid());
  auto start = std::chrono::steady_clock::now();
  // Long enough for the 10 ms accounting ticks of /proc to resolve 1 %.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  double cpu = testing_support::ProcessCpuSeconds(rovan->Pid()) - cpuBefore;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(cpu / seconds, testing_support::kIdleCpuLimit) << "CPU while the line is gone";

  int polls = 0;
  line.With([&](tools::TerminalSimulator& sim) { polls = sim.Find(7)->polls; });
  for (int i = 0; i < 300 && !line.Plugged(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(line.Plugged());
  EXPECT_TRUE(line.WaitFor([&](tools::TerminalSimulator& sim) { return sim.Find(7)->polls > polls; }, 6000))
      << "polled again within 6 s of its return";
  Close(*rovan, rovan->Pid());
  std::string log = platform::ReadFileBytes(Home(), "rovan.txt").value_or("");
  auto count = [&](const std::string& text) { return testing_support::Occurrences(log, text); };
  EXPECT_EQ(count("Com1: line lost (the device hung up)"), 1) << log;
  EXPECT_EQ(count("Com1: line back"), 1) << log;
}

TEST_F(RovanProcess, WhileOneLineIsGoneTheOtherKeepsItsPace) {
  platform::WriteLines(Txt(), "基站.Txt", {"1  Com1", "2  Com2"});
  platform::WriteLines(Txt(), "点菜机.Txt", {"0071", "0082"});
  tools::SimLine line1(root.Path() + "/lines", "Com1");
  tools::SimLine line2(root.Path() + "/lines", "Com2");
  line1.With([](tools::TerminalSimulator& sim) { sim.AddTerminal(7); });
  line2.With([](tools::TerminalSimulator& sim) { sim.AddTerminal(8); });
  line1.Start();
  line2.Start();
  auto rovan = StartRovan();
  ASSERT_TRUE(Next());
  auto polls2 = [&] {
    int n = 0;
    line2.With([&](tools::TerminalSimulator& sim) { n = sim.Find(8)->polls; });
    return n;
  };
  ASSERT_TRUE(line2.WaitFor([](tools::TerminalSimulator& sim) { return sim.Find(8)->polls >= 5; }, 5000));
  // Two-second windows, so that a busy machine's hiccups average out.
  int before = polls2();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  int paceBefore = polls2() - before;

  line1.Unplug(3000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int during = polls2();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // About 30 polls per window: a line held up by the other's loss would lose
  // far more than a quarter of them, while a busy machine's hiccups cost a
  // few (27 of 31 was seen once).
  EXPECT_GE(polls2() - during, 0.75 * paceBefore) << "line 2's polls in 2 s, " << paceBefore << " before the loss";
  Close(*rovan, rovan->Pid());
}

// The adapter is not there when rovan starts: the system's message, then
// the line is polled as soon as it appears.
TEST_F(RovanProcess, ALineMissingAtStartUpIsPolledOnceItAppears) {
  auto rovan = StartRovan();
  ASSERT_TRUE(Next());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  tools::SimLine line(root.Path() + "/lines", "Com1");
  line.With([](tools::TerminalSimulator& sim) { sim.AddTerminal(7); });
  line.Start();
  EXPECT_TRUE(line.WaitFor([](tools::TerminalSimulator& sim) { return sim.Find(7)->polls > 0; }, 6000));
  Close(*rovan, rovan->Pid());
}

TEST_F(RovanProcess, AShortMessageFromTheHostReachesItsTerminal) {
  tools::SimLine line(root.Path() + "/lines", "Com1");
  line.With([](tools::TerminalSimulator& sim) {
    sim.AddTerminal(7);
    sim.AddTerminal(8);
  });
  line.Start();
  auto rovan = StartRovan();
  ASSERT_TRUE(Next());
  platform::WriteLines(Txt(), "DX.Txt", {"200 008 " + platform::Utf8ToCp936("菜已好"), "ignored"});
  ASSERT_TRUE(platform::PostHostMessage(rovan->Pid(), {0x500, 0, 0}));
  ASSERT_TRUE(line.WaitFor([](tools::TerminalSimulator& sim) { return !sim.Find(8)->singleFrames.empty(); }, 5000));
  line.With([](tools::TerminalSimulator& sim) {
    std::string frame = sim.Find(8)->singleFrames[0];
    EXPECT_EQ(frame.substr(8, 3), "200");
    EXPECT_EQ(frame.substr(11, 6), platform::Utf8ToCp936("菜已好"));
  });
  EXPECT_FALSE(platform::FindFile(Txt(), "DX.Txt"));
  Close(*rovan, rovan->Pid());
}

// A message folder others could write or own is refused before anything is
// placed in it.
TEST_F(RovanProcess, AnUnsafeMessageFolderIsRefused) {
  struct Case {
    const char* name;
    std::filesystem::perms perms;
    bool otherOwner;
  } cases[] = {
      {"mode 0777", std::filesystem::perms::all, false},
      {"group may write", std::filesystem::perms::owner_all | std::filesystem::perms::group_write, false},
      {"owned by nobody", std::filesystem::perms::owner_all, true},
  };
  for (const auto& c : cases) {
    if (c.otherOwner && geteuid() != 0) continue;  // only root can give a folder away
    std::string folder = root.Path() + "/unsafe-" + std::to_string(&c - cases);
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, c.perms);
    if (c.otherOwner) {
      ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    }
    setenv("HOSTMSG_DIR", folder.c_str(), 1);
    std::string output = root.Path() + "/refused.txt";
    ChildProcess rovan(ROVAN_BINARY, {std::to_string(kHostHandle)}, output);
    setenv("HOSTMSG_DIR", (root.Path() + "/msg").c_str(), 1);
    EXPECT_EQ(rovan.WaitExit(10000), 1) << c.name;
    std::ifstream in(output);
    std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(said.find("refusing to use it"), std::string::npos) << c.name << ": " << said;
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << c.name << ": nothing bound or created there";
  }
}

TEST_F(RovanProcess, HelpAndVersionAnswerAndANormalStartSaysNothing) {
  std::string output = root.Path() + "/said.txt";
  auto said = [&] {
    std::ifstream in(output);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  {
    ChildProcess help(ROVAN_BINARY, {"--help"}, output);
    EXPECT_EQ(help.WaitExit(5000), 0);
    EXPECT_EQ(said().rfind("usage: rovan <host handle>", 0), 0u) << said();
  }
  {
    ChildProcess version(ROVAN_BINARY, {"--version"}, output);
    EXPECT_EQ(version.WaitExit(5000), 0);
    EXPECT_EQ(said().rfind("rovan ", 0), 0u) << said();
  }
  unsetenv("XDG_RUNTIME_DIR");  // where Qt would complain about it
  tools::SimLine line(root.Path() + "/lines", "Com1");
  line.With([](tools::TerminalSimulator& sim) { sim.AddTerminal(7); });
  line.Start();
  ChildProcess rovan(ROVAN_BINARY, {std::to_string(kHostHandle)}, output);
  ASSERT_TRUE(Next());
  ASSERT_TRUE(line.WaitFor([](tools::TerminalSimulator& sim) { return sim.Find(7)->polls >= 3; }, 5000));
  Close(rovan, rovan.Pid());
  EXPECT_EQ(said(), "") << "nothing on standard error at a normal start and end";
}

TEST_F(RovanProcess, CommandLinesThatEndItAtOnce) {
  auto silent = StartRovan({});
  EXPECT_EQ(silent->WaitExit(5000), 0) << "no argument: ends silently";
  EXPECT_FALSE(host->Receive(200)) << "and posts nothing";
  auto wrong = StartRovan({"twelve"});
  auto code = wrong->WaitExit(5000);
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0) << "a handle that is no number is a run-time error";
}

TEST_F(RovanProcess, WithoutAHostItWaitsForTheHostToAnnounceItself) {
  auto rovan = StartRovan({"0"});
  EXPECT_FALSE(host->Receive(500)) << "no announcement to handle 0";
  // The test cannot know the handle before rovan's socket exists.
  std::string socket = root.Path() + "/msg/" + std::to_string(rovan->Pid());
  for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(platform::PostHostMessage(rovan->Pid(), {0x784, kHostHandle, 0}));
  auto announce = Next();
  ASSERT_TRUE(announce);
  EXPECT_EQ(*announce, (HostMessage{0x500, rovan->Pid(), rovan->Pid()}));
  Close(*rovan, rovan->Pid());
}

TEST_F(RovanProcess, ASecondCopyEndsAndTheFirstGoesOnDespiteGarbage) {
  auto first = StartRovan();
  ASSERT_TRUE(Next());
  auto second = StartRovan();
  EXPECT_EQ(second->WaitExit(5000), 0);
  ASSERT_TRUE(platform::PostHostMessage(first->Pid(), {0x500, 0, 12})) << "show: headless, nothing to see";
  int raw = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s/msg/%d", root.Path().c_str(), first->Pid());
  sendto(raw, "not a message", 13, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
  close(raw);
  Close(*first, first->Pid());
}

TEST_F(RovanProcess, ASettingThatIsNoIntegerFailsStartUpWithAnErrorLogLine) {
  std::ofstream(Home() + "/rovan.dat", std::ios::binary) << NegateBytes("[" + ReplyWaitKey() + "] ==soon\r\n");
  auto rovan = StartRovan();
  auto code = rovan->WaitExit(10000);
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
  auto log = platform::ReadLines(Home(), "rovan.txt");
  ASSERT_TRUE(log);
  ASSERT_FALSE(log->empty());
  EXPECT_EQ(log->front().substr(0, 6), "    1 ");
  EXPECT_NE(log->front().find("ConvertError"), std::string::npos);
}

TEST_F(RovanProcess, ADownloadReachesTheChosenTerminalByteExactAndPollingResumes) {
  // A category name longer than its 12-byte record, cut before a character
  // it would split; a room table of two lines.
  std::vector<std::string> categories = {platform::Utf8ToCp936("01热菜"), platform::Utf8ToCp936("02凉菜和小吃类")};
  std::vector<std::string> rooms = {platform::Utf8ToCp936("A01 牡丹厅"), "B02"};
  platform::WriteLines(Txt(), "菜品类别表.Txt", categories);
  platform::WriteLines(Txt(), "包房名称表.Txt", rooms);
  // The operator chooses terminal 7 and the two tables, and presses start.
  setenv("ROVAN_DEMO_DOWNLOAD", "Com1:7:503,504", 1);
  tools::SimLine line(root.Path() + "/lines", "Com1");
  line.With([](tools::TerminalSimulator& sim) {
    sim.AddTerminal(7);
    sim.AddTerminal(8);
  });
  line.Start();
  auto rovan = StartRovan();
  ASSERT_TRUE(Next());
  ASSERT_TRUE(PermitDownload(rovan->Pid())) << "rovan asks the host before it sends the menu";

  ASSERT_TRUE(line.WaitFor([](tools::TerminalSimulator& sim) { return sim.Find(7)->downloadsEnded == 1; }, 20000));
  line.With([&](tools::TerminalSimulator& sim) {
    const auto& received = sim.Find(7)->tables;
    // "02凉菜和小吃类" is 14 bytes: the 12-byte record ends before "类".
    std::vector<std::string> expectedCategories = {categories[0] + std::string(6, ' '),
                                                   platform::Utf8ToCp936("02凉菜和小吃")};
    ASSERT_EQ(received.count(3), 1u);
    EXPECT_EQ(received.at(3).records, expectedCategories);
    ASSERT_EQ(received.count(4), 1u);
    EXPECT_EQ(received.at(4).records, (std::vector<std::string>{rooms[0] + std::string(4, ' '), "B02" + std::string(11, ' ')}));
    EXPECT_EQ(received.size(), 2u) << "only the chosen tables";
    EXPECT_EQ(sim.Find(8)->downloadNotices, 0) << "terminal 8 was not chosen";
  });
  int polls = 0;
  line.With([&](tools::TerminalSimulator& sim) { polls = sim.Find(8)->polls; });
  EXPECT_TRUE(line.WaitFor([&](tools::TerminalSimulator& sim) { return sim.Find(8)->polls > polls + 2; }, 5000))
      << "polling goes on after the download";
  Close(*rovan, rovan->Pid());
}


// The download's line is pulled out: while a terminal is still searched for,
// or while the records go out. Nobody on that line can answer any more, and
// every line waits unpolled during a download, so the download ends as
// failed at once instead of waiting out 30 s of search or ten tries of each
// record for each terminal; polling resumes on the other line, and on the
// pulled one once it is back.
TEST_F(RovanProcess, ALinePulledOutDuringADownloadEndsItAndPollingResumes) {
  struct Case {
    const char* name;
    bool secondTerminalAnswers;
    int recordsBeforePull;
  } cases[] = {
      {"while terminal 2 is still searched for", false, 0},
      {"while the records go out", true, 3},
  };
  std::vector<std::string> dishes;
  for (char c = 'A'; c <= 'Z'; ++c) dishes.push_back(std::string(1, c) + " dish");
  platform::WriteLines(Txt(), "菜品表.Txt", dishes);
  platform::WriteLines(Txt(), "基站.Txt", {"1  Com1", "2  Com2"});
  platform::WriteLines(Txt(), "点菜机.Txt", {"0011", "0021", "0042"});
  setenv("ROVAN_DEMO_DOWNLOAD", "Com1:1,2:502", 1);
  for (const auto& c : cases) {
    tools::SimLine com1(root.Path() + "/lines", "Com1"), com2(root.Path() + "/lines", "Com2");
    com1.With([&](tools::TerminalSimulator& sim) {
      sim.AddTerminal(1);
      sim.AddTerminal(2).silent = !c.secondTerminalAnswers;
    });
    com2.With([](tools::TerminalSimulator& sim) { sim.AddTerminal(4); });
    com1.Start();
    com2.Start();
    auto rovan = StartRovan();
    ASSERT_TRUE(Next()) << c.name;
    ASSERT_TRUE(PermitDownload(rovan->Pid())) << c.name;
    ASSERT_TRUE(com1.WaitFor(
        [&](tools::TerminalSimulator& sim) {
          auto& t = *sim.Find(1);
          size_t records = t.tables.empty() ? 0 : t.tables.begin()->second.records.size();
          return t.downloadNotices >= 1 && static_cast<int>(records) >= c.recordsBeforePull;
        },
        10000))
        << c.name;
    int polls = 0;
    com2.With([&](tools::TerminalSimulator& sim) { polls = sim.Find(4)->polls; });
    com1.Unplug(2000);
    EXPECT_TRUE(com2.WaitFor([&](tools::TerminalSimulator& sim) { return sim.Find(4)->polls > polls + 2; }, 5000))
        << c.name << ": the other line is polled again at once";
    int pulledPolls = 0;
    com1.With([&](tools::TerminalSimulator& sim) { pulledPolls = sim.Find(1)->polls; });
    EXPECT_TRUE(com1.WaitFor([&](tools::TerminalSimulator& sim) { return sim.Find(1)->polls > pulledPolls; }, 10000))
        << c.name << ": the pulled line is polled once it is back";
    Close(*rovan, rovan->Pid());
  }
}

// Programs on the network that tell rovan their news and then stay connected
// must never lock the others out: with every place taken, the connection
// quiet the longest makes room for the newcomer.
TEST_F(RovanProcess, ClientsThatStayConnectedNeverLockOutANewOne) {
  int port = tools::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  setenv("ROVAN_MSGSERV_PORT", std::to_string(port).c_str(), 1);
  auto rovan = StartRovan();
  ASSERT_TRUE(Next());
  const std::string ok = "OK" + std::string(14, ' ');
  std::vector<std::unique_ptr<testing_support::LoopbackClient>> stayers;
  for (int i = 0; i < 260; ++i) {
    auto client = std::make_unique<testing_support::LoopbackClient>(port);
    for (int tries = 0; i == 0 && !client->Connected() && tries < 50; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the server is still starting
      client = std::make_unique<testing_support::LoopbackClient>(port);
    }
    ASSERT_TRUE(client->Connected()) << "client " << i;
    client->Send("0005kitch0003007");
    ASSERT_EQ(client->Read(ok.size(), 3000), ok) << "client " << i << " of 260, each left connected";
    stayers.push_back(std::move(client));
  }
  EXPECT_EQ(stayers[0]->Read(1, 1000), "<closed>") << "the first to fall quiet made room";
  EXPECT_FALSE(stayers.back()->Closed());

  testing_support::LoopbackClient newcomer(port);
  newcomer.Send("0005kitch0003008");
  EXPECT_EQ(newcomer.Read(ok.size(), 3000), ok);
  Close(*rovan, rovan->Pid());
}

// The host leaves a time query unread and closes rovan while rovan waits
// for that read before it replaces T1.Txt with the terminal's next request.
// Once WM_CLOSE is posted back the host takes nothing more: the waiting
// request is neither written nor announced (the waiter's retry with the next
// link would book it again), however far into the wait the close comes.
TEST_F(RovanProcess, NoRequestIsHandedToTheHostAfterTheCloseIsConfirmed) {
  platform::WriteLines(Txt(), "酒店名称.Txt", {"Harbour"});
  for (int closeAfterMs : {500, 3500}) {
    SCOPED_TRACE("closed " + std::to_string(closeAfterMs) + " ms into the wait");
    tools::SimLine line(root.Path() + "/lines", "Com1");
    line.With([](tools::TerminalSimulator& sim) {
      auto& terminal = sim.AddTerminal(7);
      terminal.requests.push_back({kTimeType, "", 50});
      terminal.requests.push_back({13, "00120100004", 50});
    });
    line.Start();
    auto rovan = StartRovan();
    ASSERT_TRUE(Next());
    auto timeQuery = NextOf(0x500);
    ASSERT_TRUE(timeQuery);
    EXPECT_EQ(*timeQuery, (HostMessage{0x500, 0, 1}));
    ASSERT_TRUE(line.WaitFor([](tools::TerminalSimulator& sim) { return sim.Find(7)->sentInFull.size() == 2; }, 5000))
        << "the open-table request reached rovan";
    std::this_thread::sleep_for(std::chrono::milliseconds(closeAfterMs));

    ASSERT_TRUE(platform::PostHostMessage(rovan->Pid(), {platform::kWmClose, 0, 0}));
    auto echo = NextOf(platform::kWmClose);
    ASSERT_TRUE(echo) << "WM_CLOSE is posted back";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < deadline) {
      auto after = host->Receive(50);
      EXPECT_FALSE(after) << "posted after the close echo: " << after->message << " " << after->wParam << " "
                          << after->lParam;
    }
    EXPECT_EQ(rovan->WaitExit(10000), 0);
    std::string request = platform::ReadFileBytes(Txt(), "T1.Txt").value_or("");
    EXPECT_EQ(request.find("KT"), std::string::npos) << "T1.Txt after the close: " << request;
  }
}

}  // namespace
}  // namespace rovan
