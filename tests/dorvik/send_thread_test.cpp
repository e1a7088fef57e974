#include "dorvik/sending/send_thread.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "dorvik/health/dorvik_health.h"
#include "dorvik/station/station_frames.h"
#include "platform/cp936.h"
#include "platform/exchange_files.h"
#include "tests/support/bytes.h"
#include "tests/support/fake_station_line.h"
#include "tests/support/temp_folder.h"

namespace dorvik {
namespace {

using testing_support::FakeStationLine;
using testing_support::ToHex;

class RecordingSendUi final : public ISendUi {
 public:
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  std::vector<std::string> messages;
};

class SendTest : public ::testing::Test {
 protected:
  SendTest() : line(&clock), logs(folder.Path()), send(clock, line, state, logs, ui, folder.Path()) {}
  void Reply(const std::vector<std::string>& lines) { platform::WriteLines(folder.Path(), "R1.txt", lines); }

  testing_support::TempFolder folder;
  platform::VirtualClock clock;
  FakeStationLine line;
  StationState state;
  Logs logs;
  RecordingSendUi ui;
  TSendThread send;
};

TEST_F(SendTest, AReplyGoesOutLineByLineThenFhjsWithTheLastLeadByte) {
  state.leadByte = 0xC5;
  Reply({"CT   007", "first", "", std::string(60, 'x')});
  send.RunJob(kJobNormalWork, 0);
  auto written = line.Written();
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(ToHex(written[0]), ToHex(DataFrame(0xC5, 7, 1, false, "CT  ", "first")));
  EXPECT_EQ(ToHex(written[1]), ToHex(DataFrame(0xC5, 7, 1, true, "CT  ", std::string(54, 'x'))));
  EXPECT_EQ(ToHex(written[2]), ToHex(DataFrame(0xC5, 7, 2, false, "CT  ", std::string(6, 'x'))));
  EXPECT_EQ(ToHex(written[3]), ToHex(DataFrame(0xC5, 7, 1, false, "FHJS", "")));
  EXPECT_EQ(state.leadByte, 0xC0) << "reset after the reply";
  EXPECT_EQ(line.times[2] - line.times[1], kPacketPauseMs) << "150 ms between packets";
  EXPECT_EQ(send.holdOff, 100);
  auto log = platform::ReadLines(folder.Path() + "/LOG", logs.ExchangeFileName(LocalTimeNow()));
  ASSERT_TRUE(log);
  EXPECT_EQ(log->size(), 1u + 4u + 2u);
}

TEST_F(SendTest, RepliesThatSendOnlyTheEndOrNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> reply;
    std::vector<std::string> frames;
  } cases[] = {
      {"head only", {"CT   007"}, {DataFrame(0xC0, 7, 1, false, "FHJS", "")}},
      {"direct polls", {"DM   009", std::string(60, 'a')},
       {std::string("\0\0\0\x01\x09", 5), std::string("\0\0\0\x01\x09", 5), DataFrame(0xC0, 9, 1, false, "FHJS", "")}},
      {"short head", {"CT 7", "text"}, {}},
      {"number not decimal", {"CT   0x7", "text"}, {}},
  };
  for (const auto& c : cases) {
    line.written.clear();
    Reply(c.reply);
    send.RunJob(kJobNormalWork, 0);
    auto written = line.Written();
    ASSERT_EQ(written.size(), c.frames.size()) << c.name;
    for (size_t i = 0; i < written.size(); ++i) EXPECT_EQ(ToHex(written[i]), ToHex(c.frames[i])) << c.name;
  }
  EXPECT_TRUE(ui.messages.empty());
}

TEST_F(SendTest, AMissingReplyFileIsShownAndNothingSent) {
  send.RunJob(kJobNormalWork, 0);
  EXPECT_TRUE(line.Written().empty());
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0], folder.Path() + "/R1.txt文件不存在");
}

// The request side as the send thread sees it: how many answers the host
// owes, which heads were offered and which deliveries were freed.
struct OwedAnswers {
  explicit OwedAnswers(TSendThread& send) {
    send.claimReply = [this](const std::string& head, uint64_t) {
      heads.push_back(head);
      if (owed == 0) return ReplyClaim{};
      --owed;
      return ReplyClaim{late ? ReplyMatch::Earlier : ReplyMatch::Awaited, heads.size()};
    };
    send.onReplySent = [this](uint64_t delivery) { freed.push_back(delivery); };
  }
  int owed = 0;
  bool late = false;
  std::vector<std::string> heads;
  std::vector<uint64_t> freed;
};

// Job 1 asks which request a reply answers. Every new reply file goes to
// the terminal its head names; only the answer to the request the host
// holds frees the outbox; a notice repeated for the same file, answering no
// request, sends nothing again.
TEST_F(SendTest, EveryNewReplyFileGoesOutAndOnlyTheHeldRequestsAnswerFreesTheOutbox) {
  OwedAnswers answers(send);
  auto frames = [&] { return line.Written().size(); };

  send.RunJob(kJobNormalWork, 0);  // no reply file
  Reply({"CT   x07", "text"});
  send.RunJob(kJobNormalWork, 0);  // a head without a terminal
  EXPECT_TRUE(answers.heads.empty()) << "neither is offered as an answer";

  answers.owed = 1;
  Reply({"CT   007", "first"});
  send.RunJob(kJobNormalWork, 0);
  EXPECT_EQ(frames(), 2u);
  send.RunJob(kJobNormalWork, 0);  // the same notice again
  EXPECT_EQ(frames(), 2u) << "nothing sent twice";

  // Written anew (a new file renamed into place): a new reply with the same text.
  platform::ReplaceLines(folder.Path(), "R1.txt", {"CT   007", "first"});
  send.RunJob(kJobNormalWork, 0);
  EXPECT_EQ(frames(), 4u);
  Reply({"ZDCX 007", "bill"});  // a reply no request awaits
  send.RunJob(kJobNormalWork, 0);
  EXPECT_EQ(frames(), 6u) << "the host announced it: it goes to terminal 7";
  answers.owed = 1;
  answers.late = true;
  Reply({"KT   007"});  // a late answer of the head alone
  send.RunJob(kJobNormalWork, 0);
  EXPECT_EQ(frames(), 7u);
  send.RunJob(kJobNormalWork, 0);
  EXPECT_EQ(frames(), 7u) << "its notice again";
  EXPECT_EQ(answers.freed, std::vector<uint64_t>{1}) << "only the held request's answer frees the outbox";
}

// The host answers two requests with the same text, in a file that looks
// unchanged: copied from a prepared reply keeping its time stamp, or
// rewritten within the same second of a file system that keeps whole
// seconds. Size, time stamp and inode are the same; the second request
// still awaits its answer, so it is sent.
TEST_F(SendTest, AnEqualAnswerToANewRequestGoesOutEvenInAFileThatLooksUnchanged) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> write;
  } cases[] = {
      {"copied keeping its time stamp",
       [this](const std::string& path) {
         std::string prepared = folder.Path() + "/prepared.txt";
         if (!std::filesystem::exists(prepared)) platform::WriteLines(folder.Path(), "prepared.txt", {"ZDCX 007", "BILL"});
         std::filesystem::copy_file(prepared, path, std::filesystem::copy_options::overwrite_existing);
         struct stat info {};
         ASSERT_EQ(stat(prepared.c_str(), &info), 0);
         timespec times[2] = {info.st_atim, info.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
      {"rewritten within one second",
       [](const std::string& path) {
         std::ofstream(path, std::ios::binary | std::ios::trunc) << "ZDCX 007\r\nBILL\r\n";
         timespec times[2] = {{1797000000, 0}, {1797000000, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSendThread fresh(clock, line, state, logs, ui, folder.Path());
    OwedAnswers answers(fresh);
    std::string path = folder.Path() + "/R1.txt";
    line.written.clear();
    struct stat first {}, second {};
    answers.owed = 1;
    c.write(path);
    ASSERT_EQ(stat(path.c_str(), &first), 0);
    fresh.RunJob(kJobNormalWork, 0);
    answers.owed = 1;  // the terminal asks again
    c.write(path);
    ASSERT_EQ(stat(path.c_str(), &second), 0);
    ASSERT_EQ(first.st_ino, second.st_ino);
    ASSERT_EQ(first.st_mtim.tv_nsec, second.st_mtim.tv_nsec);
    ASSERT_EQ(first.st_mtim.tv_sec, second.st_mtim.tv_sec);
    fresh.RunJob(kJobNormalWork, 0);
    fresh.RunJob(kJobNormalWork, 0);  // and its notice once more
    EXPECT_EQ(line.Written().size(), 4u) << "two answers, each with its end";
    EXPECT_EQ(answers.freed, (std::vector<uint64_t>{1, 2}));
  }
}

// A reply to the request the host holds that ends before it is whole (the
// program is closing) still ends the host's hold: the outbox never waits
// for an answer that was taken and will not come again.
TEST_F(SendTest, TheHeldRequestIsReleasedEvenWhenItsAnswerIsCutShort) {
  OwedAnswers answers(send);
  answers.owed = 1;
  Reply({"CT   007", "first", "second"});
  send.Terminate();
  send.RunJob(kJobNormalWork, 0);
  EXPECT_TRUE(line.Written().empty());
  EXPECT_EQ(answers.freed, std::vector<uint64_t>{1});
}

TEST_F(SendTest, ShortMessagesAndTheirConfirmation) {
  std::string text = platform::Utf8ToCp936("今天有特价菜") + std::string(34, '!');  // 46 bytes
  ASSERT_EQ(text.size(), 46u);
  // The job sends the line it came with, whatever DX.txt holds by then.
  platform::WriteLines(folder.Path(), "DX.txt", {"013 008 the next message"});
  state.leadByte = 0xC3;
  send.RunJob(kJobMessageConfirm, 12);
  send.RunJob(kJobMessageForward, 7, "012 007 " + text);
  auto written = line.Written();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(ToHex(written[0]), ToHex(DataFrame(0xC3, 12, 1, false, "DX  ", platform::Utf8ToCp936("短信发送成功!"))));
  EXPECT_EQ(ToHex(written[1]), ToHex(DataFrame(0xC3, 12, 1, false, "FHJS", "")));
  EXPECT_EQ(ToHex(written[2]), ToHex(DataFrame(0xC0, 7, 1, false, "DX  ", "012 " + text)));
  EXPECT_EQ(written[2].size(), 13u + 50u) << "one packet of 50 data bytes";
}

TEST_F(SendTest, TestAndTimeFrames) {
  state.leadByte = 0xC2;
  state.SetTimeReply(std::string("\x1A\x0C\x0C\x09\x05\x03", 6));
  send.RunJob(kJobTimeReplyWork, 7);
  send.RunJob(kJobTestFrame, 7);
  auto written = line.Written();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(ToHex(written[0]), ToHex(DataFrame(0xC2, 7, 1, false, "SJCX", std::string("\x1A\x0C\x0C\x09\x05\x03", 6))));
  EXPECT_EQ(ToHex(written[1]), ToHex(DataFrame(0xC0, 7, 1, false, "TXCS", std::string(53, 'Z'))));
}

TEST_F(SendTest, AFailedPacketIsDroppedAndTheNextFollows) {
  line.failNext = 1;
  Reply({"CT   007", std::string(60, 'x')});
  send.RunJob(kJobNormalWork, 0);
  auto written = line.Written();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(static_cast<uint8_t>(written[0][7]), 2) << "packet 2 still went";
}

TEST_F(SendTest, APollYieldsToPendingOutputAndNoLineMeansNothingSent) {
  const uint64_t pollsBefore = dorvik::TerminalHealthOf(7).polls.Get();
  line.pendingOutput = 5;
  send.SendPoll(7, [] { return true; });
  EXPECT_TRUE(line.Written().empty());
  EXPECT_EQ(line.discards, 1);
  line.failNext = 1;  // the line takes nothing, as when its output is held
  send.SendPoll(7, [] { return true; });
  EXPECT_EQ(dorvik::TerminalHealthOf(7).polls.Get(), pollsBefore) << "no poll left the line, none is counted";
  send.SendPoll(7, [] { return true; });
  EXPECT_EQ(line.Written(), std::vector<std::string>{PollFrame(7)});
  EXPECT_EQ(dorvik::TerminalHealthOf(7).polls.Get(), pollsBefore + 1);
  line.open = false;
  Reply({"CT   007", "x"});
  send.RunJob(kJobNormalWork, 0);
  EXPECT_EQ(line.Written().size(), 1u);
}

// The send thread on the real clock.
class Mailbox : public ::testing::Test {
 protected:
  Mailbox() : logs(folder.Path()), send(clock, line, state, logs, ui, folder.Path()) {}
  testing_support::TempFolder folder;
  platform::SteadyClock& clock = platform::SystemClock();
  FakeStationLine line;
  StationState state;
  Logs logs;
  RecordingSendUi ui;
  TSendThread send;
};

TEST_F(Mailbox, TwoPostersAtOnceBothRunInOrderAndNoneIsOverwritten) {
  send.Start();
  std::vector<std::thread> posters;
  for (int poster = 0; poster < 4; ++poster) {
    posters.emplace_back([this, poster] {
      for (int i = 0; i < 25; ++i) send.PostJob(kJobTestFrame, poster * 25 + i + 1);
    });
  }
  for (auto& p : posters) p.join();
  for (int i = 0; i < 2000 && (!send.Idle() || line.Written().size() < 100); ++i) clock.SleepMs(1);
  send.Terminate();
  auto written = line.Written();
  ASSERT_EQ(written.size(), 100u) << "every posted job ran once";
  std::vector<int> targets;
  for (const auto& frame : written) targets.push_back(static_cast<uint8_t>(frame[6]));
  std::sort(targets.begin(), targets.end());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(targets[static_cast<size_t>(i)], i + 1);
}

TEST_F(Mailbox, TheJobQueueNeverMakesItsPosterWait) {
  // A long job: a reply of 8 lines takes more than a second.
  std::vector<std::string> reply{"CT   007"};
  for (int i = 0; i < 8; ++i) reply.push_back("line " + std::to_string(i));
  platform::WriteLines(folder.Path(), "R1.txt", reply);
  send.Start();
  JobQueue queue(send);
  auto start = std::chrono::steady_clock::now();
  queue.PostJob(kJobNormalWork, 0);
  queue.PostJob(kJobTestFrame, 5);
  queue.PostJob(kJobTestFrame, 6);
  double posting = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(posting, 100) << "the poster returns at once";
  queue.Flush();
  for (int i = 0; i < 3000 && !send.Idle(); ++i) clock.SleepMs(1);
  send.Terminate();
  auto written = line.Written();
  ASSERT_EQ(written.size(), 11u);
  EXPECT_EQ(written[9].substr(9, 4), "TXCS") << "in the order posted";
  EXPECT_EQ(static_cast<uint8_t>(written[9][6]), 5);
  EXPECT_EQ(static_cast<uint8_t>(written[10][6]), 6);
}

// A reply notice counts the requests the host had been given when it came,
// not when its job runs: a request handed over while the job waited is not
// one the notice can answer.
TEST_F(Mailbox, AReplyNoticeCountsTheRequestsHandedOverWhenItCame) {
  std::atomic<uint64_t> handedOver{1};
  std::mutex lock;
  std::vector<uint64_t> heard;
  send.requestsHandedOver = [&] { return handedOver.load(); };
  send.claimReply = [&](const std::string&, uint64_t handedOverAtNotice) {
    std::lock_guard guard(lock);
    heard.push_back(handedOverAtNotice);
    return ReplyClaim{};
  };
  platform::WriteLines(folder.Path(), "R1.txt", {"CT   007", "x"});
  send.PostJob(kJobTestFrame, 5);  // the slot is taken until the thread starts
  JobQueue queue(send);
  queue.PostJob(kJobNormalWork, 0);
  handedOver = 2;
  send.Start();
  queue.Flush();
  for (int i = 0; i < 3000 && !send.Idle(); ++i) clock.SleepMs(1);
  send.Terminate();
  std::lock_guard guard(lock);
  EXPECT_EQ(heard, std::vector<uint64_t>{1});
}

// A tick that comes while a job holds the line must neither wait for the
// job nor send its poll the moment the job lets go: the job's own hold-off
// still applies, and its closing frame must not be flushed by a poll.
TEST_F(SendTest, APollNeverWaitsForAJobNorSlipsInAfterIt) {
  TMyThread receive(clock);
  TComCtr controller(send, receive, send, clock);
  controller.AddTerminal(7);
  controller.Start(15);
  controller.Stop();
  clock.Advance(1000);

  std::mutex step;
  std::condition_variable changed;
  bool jobHoldsLine = false, tickDone = false;
  std::thread job([&] {
    std::lock_guard line(send.Mutex());
    {
      std::unique_lock guard(step);
      jobHoldsLine = true;
      changed.notify_all();
      changed.wait_for(guard, std::chrono::seconds(2), [&] { return tickDone; });
    }
    send.holdOff = 100;  // as a reply job leaves it
  });
  {
    std::unique_lock guard(step);
    changed.wait(guard, [&] { return jobHoldsLine; });
  }
  controller.Tick();  // would block here until the job ends, then poll
  {
    std::lock_guard guard(step);
    tickDone = true;
  }
  changed.notify_all();
  job.join();
  EXPECT_TRUE(line.Written().empty()) << "no poll during or right after the job";
  controller.Tick();
  EXPECT_TRUE(line.Written().empty()) << "the job's hold-off is honoured";
  controller.Tick();  // 100 - 66 - 66: the hold-off has run out
  controller.Tick();
  EXPECT_EQ(line.Written(), std::vector<std::string>{PollFrame(7)}) << "terminal 7 kept its turn";
}

}  // namespace
}  // namespace dorvik
