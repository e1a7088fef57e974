// Dorvik's download: the table checks, the join file, the record layouts,
// the start data, the roll call, and the jobs on a virtual clock.
#include "dorvik/sending/download.h"

#include "dorvik/sending/download_jobs.h"
#include "dorvik/sending/send_thread.h"
#include "dorvik/station/station_frames.h"
#include "tests/support/fake_station_line.h"

#include <gtest/gtest.h>

#include "platform/cp936.h"
#include "platform/exchange_files.h"
#include "tests/support/temp_folder.h"

namespace dorvik {
namespace {

// Builds a TableChoice with only the listed table indexes set; the value-initialised array leaves
// every other entry false, and the order of the list plays no part, since Only({1, 5, 0}) still
// yields a plan in table order.
TableChoice Only(std::initializer_list<size_t> tables) {
  TableChoice choice{};
  for (size_t t : tables) choice[t] = true;
  return choice;
}

// Gives count identical rows of length bytes of 'x', enough to hit a row-count or row-length
// limit, e.g. Rows(1001, 13) is one category over the 1000 allowed.
std::vector<std::string> Rows(size_t count, size_t length) { return std::vector<std::string>(count, std::string(length, 'x')); }

// Each test gets its own temporary folder, so table files written by one test never reach another.
class DownloadChecks : public ::testing::Test {
 protected:
  void Write(const char* file, const std::vector<std::string>& rows) { platform::WriteLines(folder.Path(), file, rows); }
  testing_support::TempFolder folder;
};

TEST_F(DownloadChecks, EachTableIsCheckedForItsFileRowCountAndRowLength) {
  struct Case {
    const char* name;
    size_t table;
    std::optional<std::vector<std::string>> rows;
    const char* message;  // empty: accepted
  };
  // Six dish rows of 122 bytes with the fifth cut to 121, so the message names row 5: the rows are
  // counted from one.
  std::vector<std::string> dishes = Rows(6, 122);
  dishes[4] = std::string(121, 'x');
  const Case cases[] = {
      {"1000 categories", 1, Rows(1000, 13), ""},
      {"1001 categories", 1, Rows(1001, 13), "菜品类别条数大于所要求的最大下载条数1000！"},
      {"dish row 5 of 121 bytes", 7, dishes, "菜品表第5行格式有错误!"},
      {"missing contents", 3, std::nullopt, "套餐内容表文件不存在！"},
      {"hotel name of 19 bytes", 0, std::vector<std::string>{std::string(19, 'x')}, "酒店名称文件格式有错误!"},
      {"an empty table", 5, std::vector<std::string>{}, ""},
      {"10 000 hotel rows", 0, Rows(10000, 20), "酒店名称条数大于所要求的最大下载条数9999！"},
      {"a password of any length", 8, std::vector<std::string>{"12345678"}, ""},
  };
  for (const auto& c : cases) {
    // The table's file is removed before each case so the missing-file case finds none and no
    // earlier case's rows carry over into it.
    platform::RemoveFile(folder.Path(), kDownloadTables[c.table].fileName);
    if (c.rows) Write(kDownloadTables[c.table].fileName, *c.rows);
    CheckResult result = CheckTables(folder.Path(), Only({c.table}));
    EXPECT_EQ(result.message, c.message) << c.name;
    // A plan comes back exactly when the message is empty; any refusal leaves no plan.
    EXPECT_EQ(result.plan.has_value(), std::string(c.message).empty()) << c.name;
  }
}

TEST_F(DownloadChecks, TheJoinLinesCarryCountIndexTagAndRowInTableOrder) {
  // The category name is converted to CP936 so its length is counted in the bytes the terminals
  // get: 3 digits, 4 bytes of name and 6 blanks make 13.
  std::string category = std::string("001") + platform::Utf8ToCp936("热菜") + "      ";  // 13 bytes
  ASSERT_EQ(category.size(), 13u);
  Write("菜品类别表.txt", {category, "002ColdDishes"});
  Write("退菜理由表.txt", {});
  Write("酒店名称.txt", {"Demo Hotel          "});
  CheckResult result = CheckTables(folder.Path(), Only({1, 5, 0}));
  ASSERT_TRUE(result.plan) << result.message;
  // Each join line is the table's row count in four digits, the row's index in four digits, the
  // tag and the row, e.g. the second of two categories is 00020002CLB followed by its row.
  EXPECT_EQ(result.plan->joinLines, (std::vector<std::string>{"00010001JDMCDemo Hotel          ", std::string("00020001CLB ").append(category),
                                                              "00020002CLB 002ColdDishes"}));
  std::vector<std::string> tags;
  for (const auto& [tag, file] : result.plan->tables) tags.push_back(tag);
  EXPECT_EQ(tags, (std::vector<std::string>{"JDMC", "CLB ", "TLYB"})) << "an empty table still counts";
  // Start data is the join line count in five digits, the table count in two, then the tags: 3
  // lines of 3 tables give 00003, 03 and JDMCCLB TLYB.
  EXPECT_EQ(StartData(result.plan->joinLines.size(), tags), "0000303JDMCCLB TLYB");
  EXPECT_EQ(StartData(1, {"XGMM"}), "0000101XGMM") << "only the administrator password";
  EXPECT_EQ(StartData(1234, {"CLB ", "TCB ", "CPB "}), "0123403CLB TCB CPB ");

  ASSERT_TRUE(WriteJoinFile(folder.Path(), result.plan->joinLines));
  // The earlier join file stays on disk while a later check fails on 1001 categories, showing that
  // a failed check never rewrites it.
  Write("菜品类别表.txt", Rows(1001, 13));
  EXPECT_FALSE(CheckTables(folder.Path(), Only({1})).plan);
  EXPECT_EQ(platform::ReadLines(folder.Path(), kJoinFile), result.plan->joinLines) << "a failed check leaves it";
}

TEST(DownloadRecords, EachTableIsLaidOutForTheTerminals) {
  // Rows of cycling letters make each inserted blank visible at its column.
  auto row = [](size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
    return text;
  };
  struct Case {
    const char* tag;
    size_t length;
    std::vector<size_t> blanksAfter;  // columns after which a blank goes in
    size_t trailing;
  };
  const Case cases[] = {
      {"CLB ", 13, {3}, 0},        {"TCB ", 37, {}, 1},      {"TCPB", 53, {49}, 0}, {"QCB ", 11, {3}, 0},
      {"KYQB", 43, {3}, 0},        {"CPB ", 122, {9, 38, 47, 92}, 2},          {"JDMC", 20, {}, 0},
      {"TLYB", 22, {}, 0},         {"XGMM", 8, {}, 0},
  };
  for (const auto& c : cases) {
    std::string data = row(c.length);
    std::string expected = data;
    // Blanks go in from the last column back so each earlier column index still points into the
    // unshifted text; CPB grows from 122 to 128 bytes with four blanks and two trailing.
    for (auto it = c.blanksAfter.rbegin(); it != c.blanksAfter.rend(); ++it) expected.insert(*it, 1, ' ');
    expected += std::string(c.trailing, ' ');
    // The eight-digit head and the tag pass through FormatRecord unchanged; only the data after
    // them is laid out.
    std::string head = std::string("00010001") + c.tag;
    EXPECT_EQ(FormatRecord(head + data), head + expected) << c.tag;
  }
  EXPECT_EQ(TableTitle("00010001TCPBxx"), "菜品套餐内容表");
  EXPECT_EQ(TableTitle("00010001XGMM12345678"), "");
  // ProgressText reads count then index from the head, 0012 then 0003, and shows them as record
  // 0003 of 0012 after the table's name.
  EXPECT_EQ(ProgressText("00120003CPB x"), "正在下载菜品表...      第0003条/共0012条");
  EXPECT_EQ(ProgressText("00010001XGMM12345678"), "正在下载...      第0001条/共0001条") << "no table name";
}

TEST(RollCall, CallsEveryPendingTerminalOncePerPassForTenPasses) {
  RollCall roll;
  roll.Start({3, 5});
  std::vector<int> called;
  std::vector<int> pending{3, 5};
  // The loop is capped at 100 ticks so a roll call that never ends fails the test instead of
  // hanging; a nullopt tick ends it.
  for (int tick = 0; tick < 100; ++tick) {
    auto terminal = roll.Tick(pending);
    if (!terminal) break;
    called.push_back(*terminal);
    // After both terminals have been called once, terminal 3 leaves the pending list, so every
    // later pass calls only 5.
    if (called.size() == 2) pending = {5};  // terminal 3 reported the end of its download
  }
  // Pass 1: 3, 5; then only 5, for the remaining nine passes.
  std::vector<int> expected{3, 5};
  for (int pass = 1; pass < kRollCallPasses; ++pass) expected.push_back(5);
  EXPECT_EQ(called, expected);

  // Start begins a new roll call; a tick with nobody pending returns nullopt at once, which ends
  // the download.
  roll.Start({7});
  EXPECT_EQ(roll.Tick({7}), 7);
  EXPECT_EQ(roll.Tick({}), std::nullopt) << "nobody pending: the download ends";
}

class RecordingProgress final : public IDownloadProgress {
 public:
  void ShowProgress(const std::string& text) override { lines.push_back(text); }
  void StartRollCall() override { ++rollCalls; }
  std::vector<std::string> lines;
  int rollCalls = 0;
};

class NoSendUi final : public ISendUi {
 public:
  void ShowMessage(const std::string&) override {}
};

class DownloadJobsTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so clock, line, state and logs exist before send, and
  // send before jobs, which uses it.
  DownloadJobsTest()
      : line(&clock),
        logs(folder.Path()),
        send(clock, line, state, logs, ui, folder.Path()),
        jobs(clock, send.Sender(), state, send, folder.Path(), progress) {
    // Download job numbers run through jobs.Run, so send.RunJob carries out a whole download job
    // synchronously on the virtual clock.
    send.downloadJobs = [this](int job, int target) { jobs.Run(job, target); };
  }
  testing_support::TempFolder folder;
  platform::VirtualClock clock;
  testing_support::FakeStationLine line;
  StationState state;
  Logs logs;
  NoSendUi ui;
  TSendThread send;
  RecordingProgress progress;
  DownloadJobs jobs;
};

TEST_F(DownloadJobsTest, StartDataTheGapEveryRecordAndThenTheRollCall) {
  // The XGMM line has no data: it sends no frames and shows no progress line, yet it keeps its
  // place, so the CLB record goes out as record 3.
  std::vector<std::string> join = {"00010001JDMCDemo Hotel          ", "00010001XGMM", "00020002CLB 002ColdDishes"};
  ASSERT_TRUE(WriteJoinFile(folder.Path(), join));
  jobs.SetTables({"JDMC", "XGMM", "CLB "});
  double start = clock.NowMs();
  send.RunJob(2, 0);

  std::vector<std::string> expected;
  for (int i = 0; i < kAnnouncements; ++i) expected.push_back(DataFrame(0xC0, 0, 1, false, "QBKS", "0000303JDMCXGMMCLB "));
  for (const auto& f : RecordFrames(0, 1, FormatRecord(join[0]))) expected.push_back(f);
  for (const auto& f : RecordFrames(0, 3, FormatRecord(join[2]))) expected.push_back(f);  // record 2 has no data
  EXPECT_EQ(line.Written(), expected);
  ASSERT_GE(line.times.size(), 11u);
  // With the announcements written first, the gap between the tenth and eleventh writes is the
  // wait after them.
  EXPECT_GE(line.times[10] - line.times[9], kAfterStartMs) << "the 3 s gap after the announcements";
  EXPECT_EQ(progress.lines, (std::vector<std::string>{"正在下载酒店名称...      第0001条/共0001条",
                                                      "正在下载菜品类别表...      第0002条/共0002条", "正在配置文件，请稍后..."}));
  EXPECT_EQ(progress.rollCalls, 1);
  // Virtual time covers the start wait, one gap per sent record and the wait before the roll call.
  EXPECT_GE(clock.NowMs() - start, kAfterStartMs + 2 * kRecordGapMs + kBeforeRollCallMs);
}

TEST_F(DownloadJobsTest, AStopEndsTheGapAtOnceAndSendsNoRecord) {
  ASSERT_TRUE(WriteJoinFile(folder.Path(), {"00010001JDMCDemo Hotel          "}));
  // The download is stopped before its job runs; the stop still cuts the wait after the
  // announcements short, as the time bound below shows.
  jobs.Stop(jobs.SetTables({"JDMC"}));
  double start = clock.NowMs();
  send.RunJob(2, 0);
  EXPECT_EQ(line.Written().size(), static_cast<size_t>(kAnnouncements)) << "announcements only";
  EXPECT_LT(clock.NowMs() - start, kAnnouncements * kAnnouncementGapMs + kStopCheckMs);
  EXPECT_EQ(progress.lines, std::vector<std::string>{"下载被终止！"});
  EXPECT_EQ(progress.rollCalls, 0);
}

// A download whose line was lost: its job ends as a stopped one does, but
// says nothing, as the window shows the failure; the next download runs.
TEST_F(DownloadJobsTest, AFailedDownloadEndsLikeAStopAndLeavesTheFailureShown) {
  ASSERT_TRUE(WriteJoinFile(folder.Path(), {"00010001JDMCDemo Hotel          "}));
  jobs.Fail(jobs.SetTables({"JDMC"}));
  send.RunJob(2, 0);
  EXPECT_EQ(line.Written().size(), static_cast<size_t>(kAnnouncements)) << "announcements only";
  EXPECT_TRUE(progress.lines.empty()) << "no stop text over the failure";
  EXPECT_EQ(progress.rollCalls, 0);
  // A new SetTables opens a new download that the earlier Fail does not touch.
  jobs.SetTables({"JDMC"});
  send.RunJob(2, 0);
  EXPECT_EQ(progress.rollCalls, 1) << "the next download is not failed";
}

TEST_F(DownloadJobsTest, RollCallResendAndEndFrames) {
  send.RunJob(8, 7);
  // A resend entry keeps its record number, 12, which RecordFrames puts into the resent frames
  // between CCKS and CCJS.
  state.download.AddResend({"00020002CLB 002ColdDishes", 12});
  send.RunJob(9, 7);
  send.RunJob(10, 0);
  std::vector<std::string> expected{DataFrame(0xC0, 7, 1, false, "XZDM", ""), DataFrame(0xC0, 7, 1, false, "CCKS", "")};
  for (const auto& f : RecordFrames(7, 12, FormatRecord("00020002CLB 002ColdDishes"))) expected.push_back(f);
  expected.push_back(DataFrame(0xC0, 7, 1, false, "CCJS", ""));
  for (int i = 0; i < kAnnouncements; ++i) expected.push_back(DataFrame(0xC0, 0, 1, false, "QBJS", ""));
  EXPECT_EQ(line.Written(), expected);
}

}  // namespace
}  // namespace dorvik

namespace dorvik {
namespace {

// A line that stores every write and only then calls onWrite, so a test can act while a job is in
// the middle of sending.
class CallbackLine final : public IStationLine {
 public:
  bool IsOpen() const override { return true; }
  bool Write(std::string_view bytes) override {
    written.emplace_back(bytes);
    if (onWrite) onWrite(written.back());
    return true;
  }
  int PendingOutput() override { return 0; }
  void DiscardOutput() override {}
  size_t Containing(const std::string& text) const {
    size_t n = 0;
    for (const auto& frame : written) n += frame.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  std::vector<std::string> written;
  std::function<void(const std::string&)> onWrite;
};

// Dorvik closes while the second of five records (or reply lines) goes
// out: that one is completed, nothing follows, not even the closing frame.
TEST(DorvikClosing, ADownloadAResendOrAReplyEndsAtItsNextRecordOrLine) {
  struct Case {
    const char* name;
    int job, target;
    const char* end;  // the frame that would close the job normally
  } cases[] = {{"download", kJobDownload, 0, "XZDM"}, {"resend", kJobResendWork, 7, "CCJS"}, {"reply", kJobNormalWork, 0, "FHJS"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempFolder folder;
    platform::VirtualClock clock;
    CallbackLine line;
    StationState state;
    Logs logs(folder.Path());
    NoSendUi ui;
    TSendThread send(clock, line, state, logs, ui, folder.Path());
    RecordingProgress progress;
    DownloadJobs jobs(clock, send.Sender(), state, send, folder.Path(), progress);
    send.downloadJobs = [&](int job, int target) { jobs.Run(job, target); };
    std::vector<std::string> join, reply{"CT   007"};
    for (int i = 1; i <= 5; ++i) {
      std::string item = "ITEM-" + std::to_string(i);
      // Each join line is record i of 5 for JDMC with ITEM-i padded to the 20-byte hotel row; the
      // same lines feed the resend list and the reply body.
      join.push_back("0005000" + std::to_string(i) + "JDMC" + item + std::string(20 - item.size(), ' '));
      state.download.AddResend({join.back(), i});
      reply.push_back(item);
    }
    ASSERT_TRUE(WriteJoinFile(folder.Path(), join));
    platform::WriteLines(folder.Path(), "R1.txt", reply);
    jobs.SetTables({"JDMC"});
    // When the frame with ITEM-2 is written, the jobs are closed and the send thread told to end,
    // so only the records already written may appear.
    line.onWrite = [&](const std::string& frame) {
      if (frame.find("ITEM-2") == std::string::npos) return;
      jobs.Close();
      send.Terminate();
    };
    send.RunJob(c.job, c.target);
    EXPECT_EQ(line.Containing("ITEM-"), 2u) << "the second completed, nothing after";
    // The job's normal closing frame is never written once it has been closed mid-send.
    EXPECT_EQ(line.Containing(c.end), 0u);
    EXPECT_EQ(progress.rollCalls, 0);
  }
}

}  // namespace
}  // namespace dorvik
