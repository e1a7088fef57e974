// The download on a virtual clock against simulated terminals: the host's
// permission, the search, records confirmed, retried and refused, the stop,
// and the table files as the terminals receive them.
#include "rovan/download/download_run.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/cp936.h"
#include "platform/exchange_files.h"
#include "platform/host_messages.h"
#include "tests/support/fake_link.h"
#include "tests/support/temp_folder.h"

namespace rovan {
namespace {

using testing_support::FakeLinkFixture;

// A host that permits every download it is asked for, unless told not to.
class PermittingHost final : public IHostNotifier {
 public:
  // Every post is recorded by its lParam, even when the host is unreachable, in which case the
  // post fails. With permits set, a kWmHost post with lParam 11 is answered at once by posting
  // kMsgDownloadPermission, with the same wParam, into the link's own queue.
  explicit PermittingHost(TReadThread& link) : link_(link) {}
  bool PostToHost(uint32_t message, int64_t wParam, int64_t lParam) override {
    posted.push_back(lParam);
    if (!reachable) return false;
    if (message == platform::kWmHost && lParam == 11 && permits) link_.Messages().Post({kMsgDownloadPermission, wParam, 11});
    return true;
  }
  bool reachable = true;
  bool permits = true;
  std::vector<int64_t> posted;

 private:
  TReadThread& link_;
};

// Keeps, for each terminal, the latest status text, every text in order and whether the latest one
// was marked ok.
class RecordingView final : public IDownloadView {
 public:
  void ShowStatus(int terminal, const std::string& text, bool ok) override {
    last[terminal] = text;
    history[terminal].push_back(text);
    okFlags[terminal] = ok;
  }
  std::map<int, std::string> last;
  std::map<int, std::vector<std::string>> history;
  std::map<int, bool> okFlags;
};

// Declines test passes and runs the download synchronously inside the link's Cycle, counting how
// often the page is handed back.
class DownloadModes final : public ILinkModes {
 public:
  explicit DownloadModes(DownloadRun& run) : run_(run) {}
  bool RunTestPass(TReadThread&) override { return false; }
  void RunDownload(TReadThread& link) override { run_.Run(link); }
  void DownloadFinished() override { ++finished; }
  int finished = 0;

 private:
  DownloadRun& run_;
};

class DownloadTest : public FakeLinkFixture, public ::testing::Test {
 protected:
  // Members are built in declaration order: folder, host, view, run, modes. folder therefore
  // exists before run takes its exchange folder, and the link from the base fixture exists before
  // host takes it. Both reply waits are set to 80 ms so that the test at 815 can see them
  // restored.
  DownloadTest() : host(link), run(host, ExchangeFolder(folder.Path()), view), modes(run) {
    link.SetModes(&modes);
    link.SetSettingReplyWait(80);
    pool.ReplyWait = 80;
  }

  void WriteTable(const std::string& name, const std::vector<std::string>& lines) {
    ASSERT_TRUE(platform::WriteLines(folder.Path(), name + "表.Txt", lines));
  }

  // Chooses the terminals and tables as the page does and lets the link run
  // the whole download.
  void Download(std::vector<int> terminals, std::vector<int> tags, const std::string& line = "Com1") {
    // A single Cycle suffices because RunDownload runs the whole download inside it, on the
    // virtual clock.
    run.Prepare(std::move(terminals), FlagsFromTags(tags));
    pool.ModePortName = line;
    link.SetLinkMode(LinkModeValue::Download);
    link.Cycle();
  }

  // What terminal `number` keeps of table `table`, trailing blanks cut.
  std::vector<std::string> Received(tools::TerminalSimulator& sim, int number, int table) {
    std::vector<std::string> lines;
    for (std::string record : sim.Find(static_cast<uint8_t>(number))->tables[table].records) {
      // An all-blank record makes find_last_not_of return npos. npos + 1 wraps to 0, so the whole
      // record is erased: 14 blanks become "".
      record.erase(record.find_last_not_of(' ') + 1);
      lines.push_back(record);
    }
    return lines;
  }

  // Record frames written, as (command, record number).
  std::vector<std::pair<int, int>> Broadcasts() {
    std::vector<std::pair<int, int>> records;
    for (const auto& frame : fakes[0]->written) {
      // Record frames are those sent to kAllTerminals and longer than 10 bytes. Byte 3 is the
      // command. Bytes 8 and 9 hold the record number in base 200, each digit stored plus one. For
      // example, record 1 is 2,1 → (2−1) + (1−1)·200 = 1, and 51,3 → 50 + 400 = 450.
      if (frame.size() > 10 && static_cast<uint8_t>(frame[1]) == kAllTerminals) {
        records.emplace_back(static_cast<uint8_t>(frame[3]),
                             (static_cast<uint8_t>(frame[8]) - 1) + (static_cast<uint8_t>(frame[9]) - 1) * 200);
      }
    }
    return records;
  }

  // Counts frames that match the complete command frame exactly, so frames with data do not count.
  int CommandsWritten(uint8_t terminal, uint8_t command) {
    std::string frame = CommandFrame(terminal, command);
    int count = 0;
    for (const auto& written : fakes[0]->written) count += written == frame ? 1 : 0;
    return count;
  }

  testing_support::TempFolder folder;
  PermittingHost host;
  RecordingView view;
  DownloadRun run;
  DownloadModes modes;
};

// Tags 502 to 511 each choose the table numbered tag − 500. 505 also brings table 6, and 507 also
// brings table 8. 500, 501 and 512 choose nothing. AnyTable is true exactly when some table is
// chosen.
TEST(DownloadTables, CheckBoxesChooseTheirTables) {
  struct Case {
    std::vector<int> tags;
    std::vector<int> tables;
  };
  const Case cases[] = {
      {{505}, {5, 6}},           // sets bring their contents
      {{507}, {7, 8}},           // so do recommended dishes
      {{502, 511}, {2, 11}},
      {{500, 501, 512}, {}},     // tags outside the tables choose nothing
      {{}, {}},
  };
  for (const auto& c : cases) {
    TableFlags flags = FlagsFromTags(c.tags);
    std::vector<int> chosen;
    for (int table = 0; table < 12; ++table) {
      if (flags[static_cast<size_t>(table)]) chosen.push_back(table);
    }
    EXPECT_EQ(chosen, c.tables) << "first tag " << (c.tags.empty() ? 0 : c.tags[0]);
    EXPECT_EQ(AnyTable(flags), !c.tables.empty());
  }
}

// No bytes at all count as no reply. Another terminal's frame or the empty reply counts as
// damaged. Commands 2 and 33 refuse the record. An acknowledgement or a data frame confirms it.
TEST_F(DownloadTest, RepliesToARecordAreJudgedByTheirType) {
  AddLine("Com1", {1});
  struct Case {
    const char* name;
    std::string reply;
    int code;
  };
  const Case cases[] = {
      {"nothing", "", kNoReply},
      {"another terminal's frame", tools::CommandOnly(2, 1), kReplyDamaged},
      {"the empty reply", tools::EmptyReply(1), kReplyDamaged},
      {"send again", tools::CommandOnly(1, 2), kRecordRefused},
      {"type 33", tools::CommandOnly(1, 33), kRecordRefused},
      {"acknowledgement", tools::CommandOnly(1, 1), kRecordConfirmed},
      {"a request packet", tools::DataFrame(1, 13, 1, 1, "X"), kRecordConfirmed},
  };
  for (const auto& c : cases) EXPECT_EQ(run.EvalDownloadReply(link, 1, c.reply), c.code) << c.name;
}

TEST_F(DownloadTest, TheTerminalsReceiveEveryChosenTableAsTheFilesHoldIt) {
  auto& sim = AddLine("Com1", {1, 2});
  // Set names are stored as CP936 bytes, so the comparison shows that the file bytes reach the
  // terminals unchanged.
  std::vector<std::string> sets = {platform::Utf8ToCp936("商务套餐 A"), "S2", platform::Utf8ToCp936("家庭套餐")};
  std::vector<std::string> contents = {"S1 001 2", "S1 002 1"};
  WriteTable("菜品套餐", sets);
  WriteTable("菜品套餐内容", contents);
  WriteTable("菜品类别", {"not chosen"});
  Download({1, 2}, {505});

  EXPECT_EQ(host.posted, std::vector<int64_t>{11}) << "the host is asked once";
  for (int terminal : {1, 2}) {
    EXPECT_EQ(Received(sim, terminal, 5), sets);
    EXPECT_EQ(Received(sim, terminal, 6), contents);
    EXPECT_EQ(sim.Find(static_cast<uint8_t>(terminal))->tables.count(3), 0u) << "only the chosen tables";
    EXPECT_EQ(sim.Find(static_cast<uint8_t>(terminal))->downloadsEnded, 1);
    EXPECT_EQ(view.last[terminal], "下载成功!");
  }
  // Each record goes out under command table + 1: table 5's three records as 6, and table 6's two
  // records as 7. Each appears once because both terminals confirm every record on the first try.
  EXPECT_EQ(Broadcasts(), (std::vector<std::pair<int, int>>{{6, 1}, {6, 2}, {6, 3}, {7, 1}, {7, 2}}));
  EXPECT_EQ(modes.finished, 1);
  EXPECT_EQ(link.LinkMode(), LinkModeValue::Normal);
  // The download switches the reply wait to 300 ms while it runs and must restore the configured
  // 80 ms afterwards.
  EXPECT_EQ(pool.ReplyWait, 80) << "the setting is back after the download's 300 ms";
  EXPECT_EQ(run.RunFlag(), 1) << "a normal end leaves the run flag set";
}

TEST_F(DownloadTest, RecordCountsAndNumbersTravelInTwoBytes) {
  auto& sim = AddLine("Com1", {1});
  std::vector<std::string> lines;
  for (int i = 1; i <= 450; ++i) lines.push_back(std::string("R").append(std::to_string(i)));
  WriteTable("菜品类别", lines);
  Download({1}, {503});

  ASSERT_EQ(sim.downloadRecords.size(), 450u);
  auto counters = [](const std::string& frame) {
    return std::vector<int>{static_cast<uint8_t>(frame[6]), static_cast<uint8_t>(frame[7]), static_cast<uint8_t>(frame[8]),
                            static_cast<uint8_t>(frame[9])};
  };
  // The first record's bytes 6 and 7 give the count 50 + 2·200 = 450, and its bytes 8 and 9 give
  // record 1. The last record carries 450 in both pairs.
  EXPECT_EQ(counters(sim.downloadRecords.front()), (std::vector<int>{51, 3, 2, 1}));
  EXPECT_EQ(counters(sim.downloadRecords.back()), (std::vector<int>{51, 3, 51, 3}));
  EXPECT_EQ(Received(sim, 1, 3), lines);
}

TEST_F(DownloadTest, AMissingTableGoesOutAsOneRecordOfBlanks) {
  auto& sim = AddLine("Com1", {1});
  Download({1}, {504});
  ASSERT_EQ(sim.downloadRecords.size(), 1u);
  // The raw records are read here because Received would trim the 14 blanks to an empty string.
  EXPECT_EQ(sim.Find(1)->tables[4].records, std::vector<std::string>{std::string(14, ' ')});
  EXPECT_EQ(view.last[1], "下载成功!");
}

// Terminal 2 ignores the download notice, so the search runs the full kSearchLimitMs before giving
// up on it. Terminal 2 then gets neither record polls nor the closing command, while terminal 1
// receives both records.
TEST_F(DownloadTest, ATerminalNotFoundWithinTheSearchGetsNoRecords) {
  auto& sim = AddLine("Com1", {1, 2});
  sim.Find(2)->ignoreDownloadNotice = true;
  WriteTable("菜品类别", {"A", "B"});
  double start = clock.NowMs();
  Download({1, 2}, {503});

  EXPECT_GE(clock.NowMs() - start, kSearchLimitMs) << "the search goes on for 30 s";
  EXPECT_LT(clock.NowMs() - start, kSearchLimitMs + 5000);
  EXPECT_EQ(view.last[2], "下载失败!");
  EXPECT_EQ(sim.Find(2)->recordPolls, 0);
  EXPECT_EQ(CommandsWritten(2, kPoll), 0) << "no record poll for the missing terminal";
  EXPECT_EQ(CommandsWritten(2, kEndDownload), 0);
  EXPECT_EQ(Received(sim, 1, 3), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(view.last[1], "下载成功!");
}

TEST_F(DownloadTest, ARecordConfirmedOnTheThirdTryIsBroadcastThreeTimes) {
  auto& sim = AddLine("Com1", {1});
  // Record 2 of table 3 fails twice, so it is broadcast once for each try under command 4 (table 3
  // + 1), and is confirmed on the third.
  sim.Find(1)->failRecord[{3, 2}] = 2;
  WriteTable("菜品类别", {"A", "B", "C"});
  Download({1}, {503});
  EXPECT_EQ(Broadcasts(), (std::vector<std::pair<int, int>>{{4, 1}, {4, 2}, {4, 2}, {4, 2}, {4, 3}}));
  EXPECT_EQ(view.last[1], "下载成功!");
}

// Terminal 1 refuses every record. After kRecordTries polls for record 1 it is dropped without a
// closing command, and terminal 2 carries on. No ui message appears because a terminal is still
// left.
TEST_F(DownloadTest, ATerminalRefusingTenTimesIsDroppedAndTheOthersGoOn) {
  auto& sim = AddLine("Com1", {1, 2});
  sim.Find(1)->refuseRecords = true;
  WriteTable("菜品类别", {"A", "B"});
  Download({1, 2}, {503});

  EXPECT_EQ(sim.Find(1)->recordPolls, kRecordTries) << "dropped after the 10th try of record 1";
  EXPECT_EQ(view.last[1], "下载失败!");
  EXPECT_FALSE(view.okFlags[1]);
  EXPECT_EQ(CommandsWritten(1, kEndDownload), 0) << "a dropped terminal gets no closing command";
  EXPECT_EQ(Received(sim, 2, 3), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(view.last[2], "下载成功!");
  EXPECT_TRUE(ui.messages.empty());
}

TEST_F(DownloadTest, WhenNoTerminalIsLeftTheDownloadFails) {
  auto& sim = AddLine("Com1", {1});
  sim.Find(1)->refuseRecords = true;
  WriteTable("菜品类别", {"A", "B"});
  Download({1}, {503});
  // Each retry broadcasts record 1 again, so the count of broadcasts equals the number of tries.
  // Once the only terminal is dropped the run ends with a single ui message.
  EXPECT_EQ(Broadcasts().size(), static_cast<size_t>(kRecordTries)) << "record 2 is never sent";
  EXPECT_EQ(ui.messages, std::vector<std::string>{"提示:下载失败!"});
  EXPECT_EQ(view.last[1], "下载失败!");
}

TEST_F(DownloadTest, AStopDuringTheDishPauseClosesAtOnce) {
  auto& sim = AddLine("Com1", {1, 2});
  WriteTable("菜品", {"dish 1", "dish 2"});
  double broadcastAt = -1;
  // The hook fires on the first broadcast record and calls Stop from inside the run, at the start
  // of the pause. The pause must end within 2000 ms, no record is polled, each terminal still gets
  // its closing command and a stop status, and the run flag ends at 0.
  sim.log = [&](const std::string& line) {
    if (broadcastAt < 0 && line.find("download record") != std::string::npos) {
      broadcastAt = clock.NowMs();
      run.Stop();  // the operator presses the button during the 10 s pause
    }
  };
  Download({1, 2}, {502});

  ASSERT_GE(broadcastAt, 0);
  EXPECT_LT(clock.NowMs() - broadcastAt, 2000) << "the 10 s pause was cut short";
  EXPECT_EQ(Broadcasts().size(), 1u);
  for (int terminal : {1, 2}) {
    EXPECT_EQ(sim.Find(static_cast<uint8_t>(terminal))->recordPolls, 0);
    EXPECT_EQ(sim.Find(static_cast<uint8_t>(terminal))->downloadsEnded, 1) << "closing command still sent";
    EXPECT_EQ(view.last[terminal], "用户终止");
  }
  EXPECT_EQ(run.RunFlag(), 0);
}

TEST_F(DownloadTest, WithoutThePermissionNothingIsSent) {
  AddLine("Com1", {1});
  struct Case {
    const char* name;
    bool reachable;
    bool permits;
    double waitAtLeast, waitAtMost;
  };
  const Case cases[] = {
      {"host silent: waits the 5 s", true, false, kPermissionWaitMs, kPermissionWaitMs + 200},
      {"host gone: no wait at all", false, false, 0, 1},
  };
  // Both cases run one after the other on the same fixture. A reachable host that never permits
  // makes the run wait the full kPermissionWaitMs. A failed post gives up at once, within 1 ms.
  // Neither case writes any frame or shows any status.
  for (const auto& c : cases) {
    host.reachable = c.reachable;
    host.permits = c.permits;
    double start = clock.NowMs();
    Download({1}, {503});
    EXPECT_GE(clock.NowMs() - start, c.waitAtLeast) << c.name;
    EXPECT_LE(clock.NowMs() - start, c.waitAtMost) << c.name;
    EXPECT_TRUE(fakes[0]->written.empty()) << c.name;
    EXPECT_TRUE(view.last.empty()) << c.name << ": the status column stays empty";
  }
  EXPECT_EQ(modes.finished, 2) << "the page is given back either way";
}

// One record past kMaxTableRecords is enough for the run to refuse before writing any frame,
// reporting a single ui message.
TEST_F(DownloadTest, ATableTooLongToNumberIsRefusedBeforeAnythingIsSent) {
  AddLine("Com1", {1});
  WriteTable("菜品类别", std::vector<std::string>(static_cast<size_t>(kMaxTableRecords) + 1, "X"));
  Download({1}, {503});
  EXPECT_TRUE(fakes[0]->written.empty());
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_NE(ui.messages[0].find("50799"), std::string::npos) << ui.messages[0];
}

}  // namespace
}  // namespace rovan
