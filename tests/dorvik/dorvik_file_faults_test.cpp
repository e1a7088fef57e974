// The real dorvik with its file calls failing (the fault-injection library):
// a file that cannot be written brings the host no notice and the operator
// no success text, leaves no half file behind, and is reported once for the
// whole time it fails.
#include "tests/dorvik/dorvik_process_fixture.h"
#include "tests/support/fault_injection.h"
#include "tests/support/process_cpu.h"

namespace dorvik {
namespace {

using testing_support::Occurrences;
using testing_support::ScopedFaults;

// Host message 11 to the end of a failed download start: the checks wait
// 500 ms, the stop gives polling back a second later.
constexpr int kSettleMs = 2000;

class DorvikFileFaults : public DorvikProcess {
 public:
  // The library keeps every rule set it has read from a changing file (so a
  // call still reading an old one stays safe); those are not dorvik's leaks.
  DorvikFileFaults() {
    std::ofstream(root.Path() + "/lsan.supp") << "leak:libfaultinject.so\n";
    const char* before = std::getenv("LSAN_OPTIONS");
    if (before != nullptr) lsanBefore_ = before;
    setenv("LSAN_OPTIONS", ("suppressions=" + root.Path() + "/lsan.supp").c_str(), 1);
  }
  ~DorvikFileFaults() override {
    if (lsanBefore_) {
      setenv("LSAN_OPTIONS", lsanBefore_->c_str(), 1);
    } else {
      unsetenv("LSAN_OPTIONS");
    }
  }
  std::string Rules() const { return root.Path() + "/faults.rules"; }
  // The running program reads its rules again within 50 ms of a change.
  void SetFaults(const std::string& rules) {
    std::ofstream(Rules(), std::ios::trunc) << rules << "\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }
  bool Leftovers(const std::string& folder) const {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      if (entry.path().filename().string().find(".tmp") != std::string::npos) return true;
    }
    return false;
  }
  std::optional<std::string> lsanBefore_;
  void Close(testing_support::ChildProcess& dorvik) {
    ASSERT_TRUE(platform::PostHostMessage(dorvik.Pid(), {platform::kWmClose, 0, 0}));
    EXPECT_EQ(dorvik.WaitExit(5000), 0);
    EXPECT_FALSE(SanitizerReport(ReadAll(Output()))) << ReadAll(Output());
  }
};

TEST_F(DorvikFileFaults, ARequestFileThatCannotBeWrittenReachesTheHostOnlyOnceItCanBe) {
  struct Case {
    const char* name;
    const char* rule;
  } cases[] = {
      {"the disk is full", "write:.T1.txt.tmp:fail=ENOSPC"},
      {"it cannot be renamed into place", "rename:T1.txt:fail=EIO"},
      {"it cannot be created", "open:.T1.txt.tmp:fail=EACCES"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::RemoveFile(Txt(), "T1.txt");
    std::filesystem::remove_all(Txt() + "/SYS");
    SetFaults(c.rule);
    auto faults = ScopedFaults::FromFile(Rules());
    auto line = StationWithTerminal7();
    auto dorvik = StartDorvik();
    line->With([](tools::StationSimulator& sim) { sim.Find(7)->requests.push_back({"ZDCX", "000000000012", 54}); });
    EXPECT_FALSE(AwaitHost(1, 2500)) << "no notice without the file";
    EXPECT_FALSE(platform::FindFile(Txt(), "T1.txt"));
    EXPECT_FALSE(Leftovers(Txt()));

    SetFaults("");
    ASSERT_TRUE(AwaitHost(1, 3000)) << "the request waited and goes now";
    EXPECT_EQ(platform::ReadFileBytes(Txt(), "T1.txt"), "ZDCX 007\r\n000000000012\r\n");
    EXPECT_EQ(Occurrences(Trace(), "T1.txt cannot be written"), 1) << "one episode, one line";
    Close(*dorvik);
  }
}

// A request is handed over without waiting for the disk: the previous
// request file is removed before the new one, written whole under a hidden
// name, is renamed into place (a rename over an old file makes the file
// system write the new one to disk first). While the rename is held up the
// host finds no request file, never the previous request, and it is told
// only once the new one is in place.
TEST_F(DorvikFileFaults, ARequestFileIsHandedOverWithoutRenamingOverThePreviousOne) {
  const std::string previous = "KT   007\r\n0012 01 00004\r\n";
  const std::string fresh = "ZDCX 007\r\n000000000012\r\n";
  std::ofstream(Txt() + "/T1.txt", std::ios::binary) << previous;
  SetFaults("rename:T1.txt:stall=1500");
  auto faults = ScopedFaults::FromFile(Rules());
  auto line = StationWithTerminal7();
  auto dorvik = StartDorvik();
  line->With([](tools::StationSimulator& sim) { sim.Find(7)->requests.push_back({"ZDCX", "000000000012", 54}); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (platform::ReadFileBytes(Txt(), ".T1.txt.tmp") != fresh && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(platform::ReadFileBytes(Txt(), ".T1.txt.tmp"), fresh) << "written whole before it is renamed";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(platform::ReadFileBytes(Txt(), "T1.txt"), std::nullopt) << "the previous request is gone before the rename";
  auto notice = AwaitHost(1, 3000);
  ASSERT_TRUE(notice) << ReadAll(Output());
  EXPECT_EQ(platform::ReadFileBytes(Txt(), "T1.txt"), fresh);
  EXPECT_FALSE(Leftovers(Txt()));
  SetFaults("");
  Close(*dorvik);
}

TEST_F(DorvikFileFaults, AJoinFileThatCannotBeWrittenSendsNothingAndKeepsTheLastOne) {
  platform::WriteLines(Txt(), "酒店名称.txt", {"Demo Hotel          "});
  platform::WriteLines(Txt(), "join.txt", {"earlier"});
  setenv("DORVIK_DEMO_DOWNLOAD", "7:JDMC", 1);
  SetFaults("write:.join.txt.tmp:fail=ENOSPC");
  auto faults = ScopedFaults::FromFile(Rules());
  auto line = StationWithTerminal7();
  auto dorvik = StartDorvik();
  ASSERT_TRUE(Post(*dorvik, 12));
  ASSERT_TRUE(AwaitHost(11, 5000));
  ASSERT_TRUE(Post(*dorvik, 11));
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
  int polls = 0;
  line->With([&](tools::StationSimulator& sim) {
    EXPECT_TRUE(sim.rawFromDorvik.end() ==
                std::find_if(sim.rawFromDorvik.begin(), sim.rawFromDorvik.end(),
                             [](const std::string& unit) { return unit.find("QBKS") != std::string::npos; }))
        << "no download announced";
    polls = sim.Find(7)->polls;
  });
  EXPECT_EQ(Occurrences(ReadAll(Output()), "join.txt 不能写入！"), 1) << ReadAll(Output());
  EXPECT_EQ(platform::ReadLines(Txt(), "join.txt"), std::vector<std::string>{"earlier"});
  EXPECT_FALSE(Leftovers(Txt()));
  EXPECT_TRUE(line->WaitFor([&](tools::StationSimulator& sim) { return sim.Find(7)->polls > polls + 2; }, 3000))
      << "polling comes back";
  Close(*dorvik);
}

// The login is sent again every half second while DL.txt cannot be
// written: the host is never asked, the failure is said once, and the first
// login after the disk has room reaches the host and its verdict counts.
TEST_F(DorvikFileFaults, ALoginThatCannotBeWrittenIsNeverSentAndSaidOnce) {
  setenv("DORVIK_DEMO_LOGIN", "0001:1234", 1);
  SetFaults("write:*DL.txt*:fail=ENOSPC");
  auto faults = ScopedFaults::FromFile(Rules());
  auto line = StationWithTerminal7();
  auto dorvik = StartDorvik();
  ASSERT_TRUE(Post(*dorvik, 12));
  EXPECT_FALSE(AwaitHost(10, 2500)) << "no login notice without the file";
  EXPECT_EQ(Occurrences(Trace(), "DL.txt cannot be written"), 1);
  EXPECT_EQ(Occurrences(ReadAll(Output()), "DL.txt 不能写入"), 1) << ReadAll(Output());
  EXPECT_FALSE(Leftovers(Txt()));

  SetFaults("");
  ASSERT_TRUE(AwaitHost(10, 3000)) << ReadAll(Output());
  EXPECT_EQ(platform::ReadFileBytes(Txt(), "DL.txt"), "0001 1234    \r\n");
  platform::WriteLines(Txt(), "DL.txt", {"1"});
  ASSERT_TRUE(Post(*dorvik, 10));
  for (int i = 0; i < 100 && ReadAll(Output()).find("登陆成功！") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(Occurrences(ReadAll(Output()), "登陆成功！"), 1) << ReadAll(Output());
  Close(*dorvik);
}

TEST_F(DorvikFileFaults, ATestRecordThatCannotBeSavedLeavesTheEarlierOneWhole) {
  std::string folder = root.Path() + "/records";
  platform::WriteLines(folder, "record.html", {"<html>earlier</html>"});
  setenv("DORVIK_DEMO_TEST", ("7:" + folder + "/record.html").c_str(), 1);
  SetFaults("write:*record.html*:fail=ENOSPC");
  auto faults = ScopedFaults::FromFile(Rules());
  auto line = StationWithTerminal7();
  auto dorvik = StartDorvik();
  ASSERT_TRUE(Post(*dorvik, 12));  // the test starts
  ASSERT_TRUE(line->WaitFor([](tools::StationSimulator& sim) { return Count(sim.Find(7)->received, "TXCS") >= 2; }, 5000));
  ASSERT_TRUE(Post(*dorvik, 12));  // stopped and saved
  for (int i = 0; i < 100 && ReadAll(Output()).find("文件保存") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(Occurrences(ReadAll(Output()), "文件保存失败!"), 1) << ReadAll(Output());
  EXPECT_EQ(Occurrences(ReadAll(Output()), "文件保存成功!"), 0);
  EXPECT_EQ(platform::ReadLines(folder, "record.html"), std::vector<std::string>{"<html>earlier</html>"});
  EXPECT_FALSE(Leftovers(folder));
  Close(*dorvik);
}

// Requests and replies go on while a log cannot be written; the log holds
// no half line, and the episode is told once when it starts and once, with
// its cost, when the log works again.
TEST_F(DorvikFileFaults, ALogThatCannotBeWrittenIsToldOnceAndStopsNothing) {
  struct Case {
    const char* name;
    const char* rule;
    const char* startText;  // where the start of the episode is told
    bool onStandardError;
    const char* endText;  // in the trace, once it works again
  } cases[] = {
      {"trace log", "write:* ??.TXT:fail=ENOSPC", "SYS cannot be written", true, "trace log could not be written: "},
      {"exchange log", "write:*-[0-9][0-9].TXT:fail=ENOSPC", "LOG cannot be written", false, "exchange log written again: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Txt() + "/SYS");
    std::filesystem::remove_all(Txt() + "/LOG");
    SetFaults(c.rule);
    auto faults = ScopedFaults::FromFile(Rules());
    auto line = StationWithTerminal7();
    auto dorvik = StartDorvik();
    auto exchange = [&](const std::string& table) {
      line->With([&](tools::StationSimulator& sim) { sim.Find(7)->requests.push_back({"CT  ", table, 54}); });
      ASSERT_TRUE(AwaitHost(1, 5000)) << "requests go on";
      platform::WriteLines(Txt(), "R1.txt", {"CT   007", "OK " + table});
      ASSERT_TRUE(Post(*dorvik, 1));
      ASSERT_TRUE(line->WaitFor([&](tools::StationSimulator& sim) {
        auto shown = Shown(*sim.Find(7));
        return !shown.empty() && shown.back() == "OK " + table;
      }, 5000)) << "replies go on";
    };
    exchange("000000000012");
    exchange("000000000013");
    SetFaults("");
    exchange("000000000014");
    std::string told = c.onStandardError ? ReadAll(Output()) : Trace();
    EXPECT_EQ(Occurrences(told, c.startText), 1) << told;
    EXPECT_EQ(Occurrences(Trace(), c.endText), 1) << Trace();
    for (const char* folder : {"/SYS", "/LOG"}) {
      for (const auto& entry : std::filesystem::directory_iterator(Txt() + folder)) {
        std::string text = ReadAll(entry.path());
        EXPECT_TRUE(text.empty() || text.substr(text.size() - 2) == "\r\n") << entry.path() << ": no half line";
      }
    }
    Close(*dorvik);
  }
}

}  // namespace
}  // namespace dorvik
