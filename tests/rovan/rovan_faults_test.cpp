// rovan as a real process under failing and stalling file calls, and closed
// in every state it can be in: a request is never announced without its
// file, a failure is logged once, and every close ends it within 2 s.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/cp936.h"
#include "rovan/translation/trans_txt.h"
#include "tests/rovan/rovan_process_fixture.h"
#include "tests/support/fault_injection.h"
#include "tools/terminal-sim/sim_line.h"

namespace rovan {
namespace {

using testing_support::ScopedFaults;

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int Occurrences(const std::string& text, const std::string& what) {
  int count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

class RovanFaults : public RovanProcess {
 protected:
  // Drops what earlier copies posted, starts rovan and waits for its own
  // announcement.
  std::unique_ptr<ChildProcess> StartAnnounced() {
    while (host->Receive(0)) {
    }
    auto rovan = StartRovan();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = host->Receive(50);
      if (m && m->message == 0x500 && m->wParam == rovan->Pid()) return rovan;
    }
    ADD_FAILURE() << "rovan did not announce itself";
    return rovan;
  }
  // Skips messages until this one arrives.
  bool WaitFor(const HostMessage& wanted, int ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = host->Receive(50);
      if (m && *m == wanted) return true;
    }
    return false;
  }
  // Every 0x500 notice rovan posts within `ms` (announcements left out).
  std::vector<HostMessage> Notices(int64_t rovanPid, int ms) {
    std::vector<HostMessage> notices;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = host->Receive(20);
      if (m && m->message == 0x500 && m->wParam != rovanPid) notices.push_back(*m);
    }
    return notices;
  }
};

// Terminal 7 opens table 15. The request file's write, its rename or the
// removal of the old answer fails (as on a full or read-only disk), or the
// rename stalls. The host must never be told of a file that is not the new
// request: it would book the previous order again. (The previous request
// file is removed just before the rename: after a failed rename there is
// none.)
TEST_F(RovanFaults, ARequestIsAnnouncedOnlyWithItsOwnFile) {
  const std::string previous = "KT   007\r\n0012 01 00004\r\n";
  const std::string fresh = "KT   007\r\n0015 01 00004\r\n";
  struct Case {
    const char* name;
    const char* rules;
    bool announced;
    std::optional<std::string> leftBehind;
  } cases[] = {
      {"the request file cannot be renamed into place", "rename:T1.Txt:fail=ENOSPC", false, std::nullopt},
      {"the request file cannot be written", "write:.T1.Txt.tmp:fail=ENOSPC", false, previous},
      {"the old answer cannot be removed", "unlink:R1.Txt:fail=EACCES", false, previous},
      {"the rename stalls", "rename:T1.Txt:stall=400", true, fresh},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(Home() + "/rovan.txt");
    platform::WriteLines(Txt(), "T1.Txt", {"KT   007", "0012 01 00004"});
    platform::WriteLines(Txt(), "R1.Txt", {"KT   007", "old answer"});
    tools::SimLine line(root.Path() + "/lines", "Com1");
    line.With([](tools::TerminalSimulator& sim) { sim.AddTerminal(7).requests.push_back({13, "00150100004", 50}); });
    line.Start();
    std::unique_ptr<ChildProcess> rovan;
    {
      ScopedFaults faults(c.rules);
      rovan = StartAnnounced();
    }
    auto notices = Notices(rovan->Pid(), 1500);
    if (c.announced) {
      ASSERT_EQ(notices.size(), 1u) << c.name;
      EXPECT_EQ(platform::ReadFileBytes(Txt(), "T1.Txt"), c.leftBehind) << c.name << ": announced only once complete";
    } else {
      EXPECT_TRUE(notices.empty()) << c.name << ": no notice without the new file";
      EXPECT_EQ(platform::ReadFileBytes(Txt(), "T1.Txt"), c.leftBehind) << c.name;
      ASSERT_TRUE(line.WaitFor([](tools::TerminalSimulator& sim) { return !sim.Find(7)->answers.empty(); }, 5000))
          << c.name << ": the terminal is told";
      line.With([&](tools::TerminalSimulator& sim) {
        std::string shown = sim.Find(7)->answers[0].pieces[0];
        EXPECT_EQ(shown.substr(0, BusyText().size()), BusyText()) << c.name;
      });
      std::string log = ReadWhole(Home() + "/rovan.txt");
      EXPECT_EQ(Occurrences(log, "cannot"), 1) << c.name << ": logged once\n" << log;
    }
    Close(*rovan, rovan->Pid());
  }
}

// A terminal's short message whose request file cannot be written is left
// unacknowledged: the terminal offers it again, nothing reaches its screen
// meanwhile (an answer would carry the message's type and show as a garbled
// message from nobody), and the host hears of it once, when the disk lets
// the file be written.
TEST_F(RovanFaults, AShortMessageWaitsOnTheTerminalUntilItsFileIsWritten) {
  tools::SimLine line(root.Path() + "/lines", "Com1");
  line.With([](tools::TerminalSimulator& sim) { sim.AddTerminal(7).requests.push_back({28, "008the kitchen", 50}); });
  line.Start();
  const std::string rules = root.Path() + "/faults.rules";
  platform::WriteLines(root.Path(), "faults.rules", {"rename:T1.Txt:fail=ENOSPC"});
  std::unique_ptr<ChildProcess> rovan;
  {
    auto faults = ScopedFaults::FromFile(rules);
    rovan = StartAnnounced();
  }
  ASSERT_TRUE(line.WaitFor([](tools::TerminalSimulator& sim) { return sim.Find(7)->sentInFull.size() >= 2; }, 5000))
      << "offered again";
  EXPECT_TRUE(Notices(rovan->Pid(), 100).empty());
  std::string log = ReadWhole(Home() + "/rovan.txt");
  EXPECT_EQ(Occurrences(log, "cannot"), 1) << "logged once however often it is offered\n" << log;
  line.With([](tools::TerminalSimulator& sim) {
    EXPECT_TRUE(sim.Find(7)->singleFrames.empty()) << "nothing shown as a message";
    EXPECT_TRUE(sim.Find(7)->answers.empty());
  });

  platform::WriteLines(root.Path(), "faults.rules", {});
  auto notices = Notices(rovan->Pid(), 1500);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(platform::ReadFileBytes(Txt(), "T1.Txt").value_or("").find("the kitchen"), std::string::npos);
  line.With([](tools::TerminalSimulator& sim) {
    EXPECT_TRUE(sim.Find(7)->outgoing.empty()) << "acknowledged once handed over";
    EXPECT_TRUE(sim.Find(7)->singleFrames.empty());
  });
  // (The log keys its entries by the second: this one may take the place
  // of the failure's.)
  log = ReadWhole(Home() + "/rovan.txt");
  EXPECT_NE(log.find("can be written again"), std::string::npos) << log;
  Close(*rovan, rovan->Pid());
}

// The files rovan keeps for itself: a settings file that cannot be opened
// ends the start with the system's own report (never a silent default), and
// an error log that cannot be written leaves the link running and says so
// once on standard error however many entries are lost.
TEST_F(RovanFaults, KeptFilesThatCannotBeWrittenAreReportedOnce) {
  std::string output = root.Path() + "/rovan.out";
  {
    platform::WriteLines(Home(), "rovan.dat", {});
    ScopedFaults faults("open:rovan.dat:fail=EACCES");
    ChildProcess rovan(ROVAN_BINARY, {std::to_string(kHostHandle)}, output);
    EXPECT_EQ(rovan.WaitExit(10000), 1) << "the settings cannot be read";
    auto log = platform::ReadLines(Home(), "rovan.txt");
    ASSERT_TRUE(log && !log->empty());
    EXPECT_EQ(log->front().substr(0, 6), "    1 ");
    EXPECT_NE(log->front().find("rovan.dat"), std::string::npos) << log->front();
  }
  std::filesystem::remove(Home() + "/rovan.dat");
  std::filesystem::remove(Home() + "/rovan.txt");

  // Line Com2 is missing (an entry), and terminal 7's request file cannot be
  // renamed into place (another entry): neither reaches the log.
  platform::WriteLines(Txt(), "基站.Txt", {"1  Com1", "2  Com2"});
  tools::SimLine line(root.Path() + "/lines", "Com1");
  line.With([](tools::TerminalSimulator& sim) {
    sim.AddTerminal(7).requests.push_back({13, "00150100004", 50});
    sim.AddTerminal(8);
  });
  line.Start();
  std::unique_ptr<ChildProcess> rovan;
  {
    ScopedFaults faults("rename:rovan.txt:fail=ENOSPC;rename:T1.Txt:fail=ENOSPC");
    rovan = std::make_unique<ChildProcess>(ROVAN_BINARY, std::vector<std::string>{std::to_string(kHostHandle)}, output);
  }
  ASSERT_TRUE(line.WaitFor([](tools::TerminalSimulator& sim) { return !sim.Find(7)->answers.empty(); }, 10000));
  int polls = 0;
  line.With([&](tools::TerminalSimulator& sim) { polls = sim.Find(8)->polls; });
  EXPECT_TRUE(line.WaitFor([&](tools::TerminalSimulator& sim) { return sim.Find(8)->polls > polls + 3; }, 5000))
      << "the link goes on";
  EXPECT_FALSE(std::filesystem::exists(Home() + "/rovan.txt"));
  Close(*rovan, rovan->Pid());
  std::string said = ReadWhole(output);
  EXPECT_EQ(Occurrences(said, "cannot write the error log"), 1) << said;
}

// What rovan is doing when it is told to close.
enum class Activity { Idle, AwaitingTheHost, Downloading, LinkTesting };

// The host's WM_CLOSE, or a system shutdown's SIGTERM, ends rovan within 2 s
// whatever it is doing, also when more messages follow the close.
TEST_F(RovanFaults, ClosingEndsWithinTwoSecondsWhateverItIsDoing) {
  struct Case {
    const char* name;
    Activity activity;
    bool bySignal;
  } cases[] = {
      {"idle, WM_CLOSE", Activity::Idle, false},
      {"idle, SIGTERM", Activity::Idle, true},
      {"awaiting the host's answer, WM_CLOSE", Activity::AwaitingTheHost, false},
      {"awaiting the host's answer, SIGTERM", Activity::AwaitingTheHost, true},
      {"downloading, WM_CLOSE", Activity::Downloading, false},
      {"downloading, SIGTERM", Activity::Downloading, true},
      {"link test, WM_CLOSE", Activity::LinkTesting, false},
      {"link test, SIGTERM", Activity::LinkTesting, true},
  };
  std::vector<std::string> dishes;
  for (int i = 0; i < 200; ++i) dishes.push_back(std::to_string(1000 + i) + " dish");
  platform::WriteLines(Txt(), "菜品表.Txt", dishes);
  for (const auto& c : cases) {
    unsetenv("ROVAN_DEMO_DOWNLOAD");
    unsetenv("ROVAN_DEMO_LINK_TEST");
    if (c.activity == Activity::Downloading) setenv("ROVAN_DEMO_DOWNLOAD", "Com1:7:502", 1);
    if (c.activity == Activity::LinkTesting) setenv("ROVAN_DEMO_LINK_TEST", "Com1:7,8", 1);
    tools::SimLine line(root.Path() + "/lines", "Com1");
    line.With([&](tools::TerminalSimulator& sim) {
      sim.AddTerminal(7);
      sim.AddTerminal(8);
      if (c.activity == Activity::AwaitingTheHost) sim.Find(7)->requests.push_back({26, "0012", 50});
    });
    line.Start();
    auto rovan = StartAnnounced();
    int64_t pid = rovan->Pid();
    switch (c.activity) {
      case Activity::Idle:
        ASSERT_TRUE(line.WaitFor([](tools::TerminalSimulator& sim) { return sim.Find(8)->polls > 2; }, 5000));
        break;
      case Activity::AwaitingTheHost:
        ASSERT_TRUE(WaitFor({0x500, 0, 1})) << c.name << ": the request notice; the host never answers";
        break;
      case Activity::Downloading: {
        ASSERT_TRUE(platform::PostHostMessage(pid, {0x500, 0, 12}));
        ASSERT_TRUE(WaitFor({0x500, 0, 11})) << c.name << ": rovan asks for the host's permission";
        ASSERT_TRUE(platform::PostHostMessage(pid, {0x500, 0, 11}));
        ASSERT_TRUE(line.WaitFor([](tools::TerminalSimulator& sim) { return sim.Find(7)->downloadNotices > 0; }, 5000))
            << c.name;
        break;
      }
      case Activity::LinkTesting:
        ASSERT_TRUE(platform::PostHostMessage(pid, {0x500, 0, 12}));
        ASSERT_TRUE(line.WaitFor([](tools::TerminalSimulator& sim) { return sim.Find(8)->framesHeard - sim.Find(8)->polls > 2; }, 5000))
            << c.name << ": test frames are echoed";
        break;
    }
    auto closedAt = std::chrono::steady_clock::now();
    if (c.bySignal) {
      ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGTERM), 0);
    } else {
      ASSERT_TRUE(platform::PostHostMessage(pid, {platform::kWmClose, 0, 0}))  << c.name;
    }
    // Messages that follow the close find a program on its way out.
    for (HostMessage after : {HostMessage{0x500, 0, 1}, HostMessage{0x500, 0, 12}, HostMessage{0x500, 0, 11},
                              HostMessage{platform::kWmClose, 0, 0}}) {
      platform::PostHostMessage(pid, after);
    }
    auto code = rovan->WaitExit(2000);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closedAt);
    ASSERT_TRUE(code.has_value()) << c.name << ": still running after 2 s";
    EXPECT_EQ(*code, 0) << c.name;
    EXPECT_LE(took.count(), 2000) << c.name;
  }
}


// The host closes rovan while the rename that puts a request file in place
// stalls, briefly or longer than a close may take. Once WM_CLOSE is posted
// back the host takes nothing more: no request file appears under its name
// after the echo (the host could read it at its next start), nothing is
// posted after it, and rovan still ends within 2 s.
TEST_F(RovanFaults, NoRequestFileAppearsAfterTheCloseEchoWhileItsRenameStalls) {
  for (int stallMs : {300, 3000}) {
    SCOPED_TRACE("the rename stalls " + std::to_string(stallMs) + " ms");
    std::filesystem::remove(Txt() + "/T1.Txt");
    const std::string stalls = root.Path() + "/stalls.log";
    std::filesystem::remove(stalls);
    tools::SimLine line(root.Path() + "/lines", "Com1");
    line.With([](tools::TerminalSimulator& sim) { sim.AddTerminal(7).requests.push_back({13, "00120100004", 50}); });
    line.Start();
    std::unique_ptr<ChildProcess> rovan;
    {
      ScopedFaults faults("rename:T1.Txt:stall=" + std::to_string(stallMs), stalls);
      rovan = StartAnnounced();
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ReadWhole(stalls).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(ReadWhole(stalls).empty()) << "the request's rename began";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    auto closedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(platform::PostHostMessage(rovan->Pid(), {platform::kWmClose, 0, 0}));
    std::optional<HostMessage> echo;
    while (!echo && std::chrono::steady_clock::now() < closedAt + std::chrono::seconds(2)) {
      auto m = host->Receive(20);
      if (m && m->message == platform::kWmClose) echo = m;
    }
    ASSERT_TRUE(echo) << "WM_CLOSE is posted back";
    auto atEcho = platform::ReadFileBytes(Txt(), "T1.Txt");
    std::optional<int> code;
    auto endedAt = closedAt;
    // Past the stall's end and the 2 s a close may take.
    auto watchUntil = closedAt + std::chrono::milliseconds(std::max(stallMs, 2000) + 500);
    while (std::chrono::steady_clock::now() < watchUntil) {
      auto after = host->Receive(20);
      EXPECT_FALSE(after) << "posted after the close echo: " << after->message << " " << after->lParam;
      ASSERT_EQ(platform::ReadFileBytes(Txt(), "T1.Txt"), atEcho) << "T1.Txt changed after the close echo";
      if (!code && (code = rovan->WaitExit(1))) endedAt = std::chrono::steady_clock::now();
    }
    ASSERT_TRUE(code) << "rovan ended";
    EXPECT_EQ(*code, 0);
    EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(endedAt - closedAt).count(), 2000)
        << "rovan ends within 2 s of the close";
    if (stallMs > 2000) {
      std::string log = ReadWhole(Home() + "/rovan.txt");
      EXPECT_NE(log.find("not handed to the host"), std::string::npos) << "the undone request is logged\n" << log;
    }
  }
}

}  // namespace
}  // namespace rovan
