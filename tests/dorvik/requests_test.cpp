/*
 * Follows a station request to the host. RequestLines turns a code and its data into the lines of
 * T1.txt, and Logs writes hourly trace files and daily exchange files. RequestWriter passes each
 * request to RequestOutbox, which writes T1.txt, posts a notice to the host and holds the
 * receiver's polling while an answer is due. Only one request is with the host at a time: the send
 * thread's side finds the reply with ClaimReply and reports it with ReplySent, and Service then
 * hands over the next waiting request, or does so once kHostAnswerLimitMs has passed with no
 * answer. On the virtual clock, steps that depend on time are seen only after Service is called.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "dorvik/health/dorvik_health.h"
#include "dorvik/requests/logs.h"
#include "dorvik/requests/request_formats.h"
#include "dorvik/requests/request_writer.h"
#include "platform/clock.h"
#include "platform/cp936.h"
#include "platform/exchange_files.h"
#include "tests/support/temp_folder.h"

namespace dorvik {
namespace {

using platform::Utf8ToCp936;
using testing_support::TempFolder;

// The first line is the four-character code, one blank and the three-digit terminal, so "KT  " and
// "007" give "KT   007". The rest of the data is cut into fields joined by single blanks, each
// filled with blanks to its width: KHYQ's 5-byte text is followed by 19 blanks, and ZDCX's "12"
// becomes "12" plus ten blanks.
TEST(RequestFormats, LinesByCode) {
  struct Case {
    const char* name;
    std::string code;
    std::string data;
    std::vector<std::string> lines;
  } cases[] = {
      {"CT", "CT  ", "012" "TABLE0000012", {"CT   012", "TABLE0000012"}},
      {"KHYQ with a 5-byte text", "KHYQ", "012" "000000000012" "hello",
       {"KHYQ 012", "000000000012 hello" + std::string(19, ' ')}},
      {"CXGQ", "CXGQ", "012", {"CXGQ 012"}},
      {"YDHZ", "YDHZ", "012", {"YDHZ 012"}},
      {"KT", "KT  ", "007" "0012" "01" "00004", {"KT   007", "0012 01 00004"}},
      {"DL", "DL  ", "007" "terminal01" "0001" "pass", {"DL   007", "terminal01 0001 pass    "}},
      {"CPCC, a short last field reads blanks", "CPCC", "007" "000000000012" "000001" "2",
       {"CPCC 007", "000000000012 000001 2   "}},
      {"short data reads blanks", "ZDCX", "007" "12", {"ZDCX 007", "12          "}},
  };
  for (const auto& c : cases) EXPECT_EQ(RequestLines(c.code, c.data), c.lines) << c.name;
}

TEST(RequestFormats, FourByteFieldsEndAtTheirFirstZero) {
  // The field "A", NUL, "BC" is cut at its zero and filled with blanks to "A" plus three blanks,
  // while "WXYZ", which has no zero, stays as it is.
  std::string data = "007" "000000000012" "000001" + std::string("A\0BC", 4) + "WXYZ" + "01" + "0123456789" +
                     "02" + "000003" + "NOTE";
  auto lines = RequestLines("TC  ", data);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "000000000012 000001 A    WXYZ 01  0123456789 02 000003 NOTE");
}

TEST(RequestFormats, OrdersGiveOneLinePerItem) {
  std::string head = "012" "000000000012";
  // Each item is 66 bytes and becomes its own line, led by the 12-digit field from the head. Its
  // unit "KG" followed by two zeros reads "KG" plus two blanks.
  std::string item = std::string("DISH01") + std::string("KG\0\0", 4) + std::string(24, 'n') + "000002" "01" "0000012.50" "ABCD" "01" "02" "REMARK";
  ASSERT_EQ(item.size(), 66u);
  auto two = RequestLines("DC  ", head + item + item);
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(two[0], "DC   012");
  EXPECT_EQ(two[1], "000000000012 DISH01 KG   " + std::string(24, 'n') + " 000002 01 0000012.50 ABCD 01 02 REMARK");
  auto shortLast = RequestLines("DC  ", head + item + item.substr(0, 10));
  ASSERT_EQ(shortLast.size(), 3u);
  // The last item has only 10 of its 66 bytes. It still gives a line, with every field it lacks
  // filled with blanks to that field's width.
  EXPECT_EQ(shortLast[2], "000000000012 DISH01 KG   " + std::string(24, ' ') + "        " + "   " + std::string(10, ' ') +
                              "      " + "   " + "   " + "      ");
  EXPECT_EQ(RequestLines("DC  ", head).size(), 1u) << "no items: line 1 only";
}

TEST(RequestFormats, OnlyThe28CodesAreRequests) {
  // A code must match with its trailing blanks, so "DC" without them is refused. SJCX and TXCS are
  // station codes, not requests.
  EXPECT_TRUE(IsRequestCode("DC  "));
  EXPECT_TRUE(IsRequestCode("LSCP"));
  EXPECT_FALSE(IsRequestCode("DC"));
  EXPECT_FALSE(IsRequestCode("SJCX"));
  EXPECT_FALSE(IsRequestCode("TXCS"));
}

// Every time is on one fixed day, so the file names in the checks are known in advance.
LocalTime At(int hour, int minute, int second, int ms) { return {2026, 12, 12, hour, minute, second, ms}; }

TEST(Logs, TraceFilesChangeWithTheHour) {
  TempFolder folder;
  Logs logs(folder.Path());
  // 14:59:59.999 and 15:00:00.000 fall in different hours, so the two traces go to two files under
  // SYS. Each line is the time with milliseconds, ": ", the text in CP936 and CR LF.
  LocalTime now = At(14, 59, 59, 999);
  logs.SetTimeSource([&] { return now; });
  logs.Trace("准备写入T1");
  now = At(15, 0, 0, 0);
  logs.Trace("900");
  EXPECT_EQ(platform::ReadFileBytes(folder.Path() + "/SYS", "2026-12-12 14.TXT"),
            "14:59:59:999: " + Utf8ToCp936("准备写入T1") + "\r\n");
  EXPECT_EQ(platform::ReadFileBytes(folder.Path() + "/SYS", "2026-12-12 15.TXT"), "15:00:00:000: 900\r\n");
}

TEST(Logs, ExchangeBlocksByKind) {
  TempFolder folder;
  Logs logs(folder.Path());
  logs.SetTimeSource([] { return At(9, 5, 7, 42); });
  // The kind decides the block: "1" gets a 【T1】 heading, "2" gets an 【R1】 heading and closes with
  // 28 asterisks and an empty line, and "3" writes the lines alone.
  logs.LogExchange({"KT   007", "0012 01 00004"}, "1");
  logs.LogExchange({"KT  007", "a", "b"}, "2");
  logs.LogExchange({"plain"}, "3");
  std::string expected = "09:05:07:042" + Utf8ToCp936("【T1】") + "\r\nKT   007\r\n0012 01 00004\r\n" + "09:05:07:042" +
                         Utf8ToCp936("【R1】") + "\r\nKT  007\r\na\r\nb\r\n" + std::string(28, '*') + "\r\n\r\n" +
                         "plain\r\n";
  EXPECT_EQ(platform::ReadFileBytes(folder.Path() + "/LOG", "2026-12-12.TXT"), expected);
}

TEST(Logs, ConcurrentTracesNeverMixWithinALine) {
  TempFolder folder;
  Logs logs(folder.Path());
  logs.SetTimeSource([] { return At(10, 0, 0, 0); });
  std::vector<std::thread> threads;
  for (char who : {'a', 'b', 'c'}) {
    threads.emplace_back([&logs, who] {
      // Three threads write 300 traces each, 900 lines in all; a line holding more than one letter
      // would show that two writes mixed.
      for (int i = 0; i < 300; ++i) logs.Trace(std::string(100, who));
    });
  }
  for (auto& t : threads) t.join();
  auto lines = platform::ReadLines(folder.Path() + "/SYS", "2026-12-12 10.TXT");
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 900u);
  for (const auto& line : *lines) {
    // The first 14 characters are the stamp "10:00:00:000: ".
    std::string text = line.substr(14);
    EXPECT_EQ(text, std::string(100, text[0]));
  }
}

TEST(Logs, AFailedWriteNeverStopsTheCaller) {
  // The folder cannot be created under /proc, so every write fails, and both calls must still
  // return without throwing.
  Logs logs("/proc/no-such-folder");
  EXPECT_NO_THROW(logs.Trace("lost"));
  EXPECT_NO_THROW(logs.LogExchange({"lost"}, "1"));
}

// One object acts as both host notifier and request UI. accept lets a test decide what PostToHost
// reports.
class RecordingHost final : public IHostNotifier, public IRequestUi {
 public:
  bool PostToHost(uint32_t message, int64_t wParam, int64_t lParam) override {
    posts.push_back({message, wParam, lParam});
    return accept;
  }
  void MarkTerminalOn(const std::string& number) override { loggedIn.push_back(number); }
  struct Post {
    uint32_t message;
    int64_t wParam, lParam;
  };
  std::vector<Post> posts;
  std::vector<std::string> loggedIn;
  bool accept = true;
};

class WriterTest : public ::testing::Test {
 protected:
  WriterTest()
      : logs(folder.Path()), receiver(clock), outbox(folder.Path(), logs, receiver, host, host, clock),
        writer(logs, receiver, outbox) {}
  // A missing T1.txt reads as "(none)", so a check can tell a file that was never written from an
  // empty one.
  std::string T1() { return platform::ReadFileBytes(folder.Path(), "T1.txt").value_or("(none)"); }
  // The send thread's side: a reply with this head was read and sent.
  ReplyMatch Answer(const std::string& head) {
    ReplyClaim claim = outbox.ClaimReply(head);
    if (claim.match != ReplyMatch::None) outbox.ReplySent(claim.delivery);
    outbox.Service();
    return claim.match;
  }
  std::string Trace() {
    return platform::ReadFileBytes(folder.Path() + "/SYS", logs.TraceFileName(LocalTimeNow())).value_or("");
  }
  TempFolder folder;
  platform::VirtualClock clock;
  Logs logs;
  TMyThread receiver;
  RecordingHost host;
  RequestOutbox outbox;
  RequestWriter writer;
};

TEST_F(WriterTest, WritesTheFileLogsItAndTellsTheHost) {
  writer.WriteRequest("CT  ", "012" "TABLE0000012");
  EXPECT_EQ(T1(), "CT   012\r\nTABLE0000012\r\n");
  ASSERT_EQ(host.posts.size(), 1u);
  // The notice is message 0x500, with the request counter as wParam and 1 as lParam. The exchange
  // log gets three lines, a heading and the two request lines, and T1.txt is written through a
  // temporary file that is then renamed.
  EXPECT_EQ(host.posts[0].message, 0x500u);
  EXPECT_EQ(host.posts[0].wParam, 1);
  EXPECT_EQ(host.posts[0].lParam, 1);
  EXPECT_EQ(receiver.holdOff, kAwaitReplyHoldOffMs);
  auto log = platform::ReadLines(folder.Path() + "/LOG", logs.ExchangeFileName(LocalTimeNow()));
  ASSERT_TRUE(log);
  EXPECT_EQ(log->size(), 3u);
  EXPECT_FALSE(platform::FindFile(folder.Path(), ".T1.txt.tmp")) << "the temporary file was renamed";
}

TEST_F(WriterTest, TheCounterRunsTo10000AndStartsAgainAt1) {
  // The counter stands at 9999, so the next request is numbered 10000 and the one after it 1. The
  // answer in between lets the second request go to the host at once.
  outbox.SetCounterForTest(9999);
  writer.WriteRequest("CXGQ", "012");
  Answer("CXGQ 012");
  writer.WriteRequest("CXGQ", "012");
  ASSERT_EQ(host.posts.size(), 2u);
  EXPECT_EQ(host.posts[0].wParam, 10000);
  EXPECT_EQ(host.posts[1].wParam, 1);
}

TEST_F(WriterTest, UnknownCodesWriteNothingAndALoginMarksTheTerminal) {
  // SJCX is not a request code, so neither a file nor a notice is made. A DL request marks its
  // terminal, "007", as logged in.
  writer.WriteRequest("SJCX", "012");
  EXPECT_TRUE(host.posts.empty());
  EXPECT_FALSE(platform::FindFile(folder.Path(), "T1.txt"));
  writer.WriteRequest("DL  ", "007" "terminal01" "0001" "pass");
  EXPECT_EQ(host.loggedIn, std::vector<std::string>{"007"});
}

// Noise or a cut frame spliced to the next one can look like a request;
// only one that names a terminal by its three digits reaches the host.
TEST_F(WriterTest, ARequestThatNamesNoTerminalIsDroppedAsDamaged) {
  struct Case {
    std::string data;
    bool handedOver;
  } cases[] = {
      {"007" "TABLE0000012", true},
      {"hqI" "bnGantw     ", false},
      {"07 " "TABLE0000012", false},
      {std::string("\x00\x07\x01", 3) + "TABLE0000012", false},
      {"00", false},
  };
  size_t posts = 0;
  for (const auto& c : cases) {
    writer.WriteRequest("ZDCX", c.data);
    if (c.handedOver) {
      ++posts;
      Answer("ZDCX " + c.data.substr(0, 3));
    }
    EXPECT_EQ(host.posts.size(), posts) << testing::PrintToString(c.data);
  }
  EXPECT_NE(Trace().find("names no terminal: dropped as damaged"), std::string::npos);
}

// Requests that arrive while the host has one wait their turn: the file the
// host is reading is never replaced under it.
TEST_F(WriterTest, RequestsWaitInArrivalOrderUntilTheHostHasAnswered) {
  // The first request goes to the host at once; the other two wait, in the order they came.
  writer.WriteRequest("KT  ", "007" "0012" "01" "00004");
  writer.WriteRequest("ZDCX", "007" "000000000012");
  writer.WriteRequest("CT  ", "008" "TABLE0000013");
  EXPECT_EQ(T1(), "KT   007\r\n0012 01 00004\r\n") << "the first request stays for the host";
  EXPECT_EQ(host.posts.size(), 1u);
  EXPECT_EQ(outbox.Waiting(), 2u);

  outbox.Service();
  EXPECT_EQ(host.posts.size(), 1u) << "nothing moves before the answer";
  EXPECT_EQ(Answer("KT   007"), ReplyMatch::Awaited);
  EXPECT_EQ(T1(), "ZDCX 007\r\n000000000012\r\n");
  ASSERT_EQ(host.posts.size(), 2u);
  EXPECT_EQ(host.posts[1].wParam, 2);
  EXPECT_EQ(receiver.holdOff, kAwaitReplyHoldOffMs) << "polling waits for this request's answer too";

  // No answer: after its 15 s the host is given the next one.
  clock.Advance(kHostAnswerLimitMs - 1);
  outbox.Service();
  EXPECT_EQ(host.posts.size(), 2u);
  clock.Advance(1);
  outbox.Service();
  EXPECT_EQ(T1(), "CT   008\r\nTABLE0000013\r\n");
  EXPECT_EQ(host.posts.size(), 3u);
  EXPECT_EQ(outbox.Waiting(), 0u);

  // An answer that comes for no request does not pre-answer the next.
  EXPECT_EQ(Answer("CT   008"), ReplyMatch::Awaited);
  // The answer to JZ arrives before any JZ request exists and matches nothing. So the JZ written
  // next still waits for its own answer, and the BT behind it stays queued.
  EXPECT_EQ(Answer("JZ   009"), ReplyMatch::None);
  writer.WriteRequest("JZ  ", "009" "TABLE0000014");
  writer.WriteRequest("BT  ", "009" "TABLE0000014TABLE0000015");
  EXPECT_EQ(host.posts.size(), 4u);
  EXPECT_EQ(outbox.Waiting(), 1u);
}

// Three requests of one terminal; the host answers the first only after
// its 15 s. That late answer still goes to the terminal but frees nothing:
// the host reads every request once, in order.
TEST_F(WriterTest, ALateAnswerFreesNothingAndEachRequestIsAnsweredOnce) {
  for (const char* table : {"0011", "0022", "0033"}) writer.WriteRequest("KT  ", std::string("007") + table + "01" "00004");
  // At the limit, Service hands table 22 to the host while table 11 is still unanswered.
  clock.Advance(kHostAnswerLimitMs);
  outbox.Service();
  EXPECT_EQ(T1(), "KT   007\r\n0022 01 00004\r\n") << "the 15 s of table 11 ran out";
  // An answer to a request that has timed out is Earlier: it is still delivered, but the request
  // now with the host stays in place.
  EXPECT_EQ(Answer("KT   007"), ReplyMatch::Earlier) << "the late answer to table 11";
  EXPECT_EQ(T1(), "KT   007\r\n0022 01 00004\r\n") << "table 22 stays with the host";
  EXPECT_EQ(host.posts.size(), 2u);
  EXPECT_EQ(Answer("ZDCX 007"), ReplyMatch::None) << "nobody asked for a bill";
  EXPECT_EQ(host.posts.size(), 2u);
  EXPECT_EQ(Answer("KT   007"), ReplyMatch::Awaited);
  EXPECT_EQ(T1(), "KT   007\r\n0033 01 00004\r\n");
  EXPECT_EQ(Answer("KT   007"), ReplyMatch::Awaited);
  EXPECT_EQ(Answer("KT   007"), ReplyMatch::None) << "every request is answered once";
  EXPECT_EQ(host.posts.size(), 3u);
}

TEST_F(WriterTest, RequestsTheHostPassedOverOrLongAgoAwaitNoAnswer) {
  writer.WriteRequest("CT  ", "001" "TABLE0000001");
  // CT times out and JZ is answered, so the host went past CT, and a later answer for CT matches
  // nothing.
  clock.Advance(kHostAnswerLimitMs);
  outbox.Service();
  writer.WriteRequest("JZ  ", "002" "TABLE0000002");
  EXPECT_EQ(Answer("JZ   002"), ReplyMatch::Awaited);
  EXPECT_EQ(Answer("CT   001"), ReplyMatch::None) << "the host answered the later one: it passed this one over";

  writer.WriteRequest("HC  ", "003" "TABLE0000003000001");
  // A request older than kLateAnswerLimitMs can no longer be answered, and the trace records that
  // it got none.
  clock.Advance(kLateAnswerLimitMs + 1);
  outbox.Service();
  EXPECT_EQ(Answer("HC   003"), ReplyMatch::None) << "too old to be answered";
  EXPECT_NE(Trace().find("request \"HC   003\" got no answer"), std::string::npos);
}

// The host's answer is read just before its 15 s run out and is still
// being sent when they do: the request was answered in time. It is not
// counted as missing, and the next request waits until that answer has gone
// out; the end of a reply the host no longer holds frees nothing.
TEST_F(WriterTest, AnAnswerReadInTimeHoldsTheNextRequestUntilItIsSent) {
  writer.WriteRequest("CT  ", "001" "TABLE0000001");
  writer.WriteRequest("JZ  ", "002" "TABLE0000002");
  writer.WriteRequest("HC  ", "003" "TABLE0000003000001");
  uint64_t missing = Health().hostAnswersMissing.Get();
  clock.Advance(kHostAnswerLimitMs - 1);
  // The claim comes 1 ms before the limit, and 200 ms later the limit has passed. The claimed
  // request is not counted as missing, and no new request is handed over until ReplySent.
  ReplyClaim first = outbox.ClaimReply("CT   001");
  EXPECT_EQ(first.match, ReplyMatch::Awaited);
  clock.Advance(200);  // the answer's lines go out
  outbox.Service();
  EXPECT_EQ(host.posts.size(), 1u) << "the host gets JZ only once CT's answer is out";
  EXPECT_EQ(T1(), "CT   001\r\nTABLE0000001\r\n");
  EXPECT_EQ(Health().hostAnswersMissing.Get(), missing) << "answered in time";
  outbox.ReplySent(first.delivery);
  outbox.Service();
  ASSERT_EQ(host.posts.size(), 2u);
  EXPECT_EQ(T1(), "JZ   002\r\nTABLE0000002\r\n");
  // The same delivery reported a second time belongs to no request the host still holds, so JZ
  // keeps waiting.
  outbox.ReplySent(first.delivery);
  outbox.Service();
  EXPECT_EQ(host.posts.size(), 2u) << "JZ still waits for its own answer";

  // Not answered at all: JZ counts as missing when its 15 s run out.
  clock.Advance(kHostAnswerLimitMs);
  outbox.Service();
  EXPECT_EQ(Health().hostAnswersMissing.Get(), missing + 1);
  // HC's data is split into its 12-character table and a six-digit field.
  EXPECT_EQ(T1(), "HC   003\r\nTABLE0000003 000001\r\n");
}

// The host's notices and our requests cross: a reply notice can answer
// only the requests the host had been told of when it came. A notice posted
// twice for one answer never takes the next request of the same kind,
// however late its second copy is read.
TEST_F(WriterTest, ANoticeAnswersOnlyRequestsHandedOverBeforeIt) {
  writer.WriteRequest("KT  ", "007" "0011" "01" "00004");
  writer.WriteRequest("KT  ", "007" "0022" "01" "00004");
  // Deliveries counts the handovers made so far. A notice that carries this count can only match
  // requests handed over up to that point.
  uint64_t heard = outbox.Deliveries();
  ReplyClaim first = outbox.ClaimReply("KT   007", heard);
  ASSERT_EQ(first.match, ReplyMatch::Awaited);
  outbox.ReplySent(first.delivery);
  outbox.Service();
  ASSERT_EQ(host.posts.size(), 2u) << "table 22 is with the host";
  // The first notice's count comes from before table 22 was handed over, so even read again it
  // cannot claim table 22.
  EXPECT_EQ(outbox.ClaimReply("KT   007", heard).match, ReplyMatch::None) << "the second copy of the first notice";
  EXPECT_EQ(outbox.ClaimReply("KT   007", outbox.Deliveries()).match, ReplyMatch::Awaited) << "a notice after table 22's";
}

TEST_F(WriterTest, AFileThatCannotBeWrittenKeepsTheRequestAndTellsNobody) {
  // A folder in the way makes the write fail. The request stays queued, the host gets no notice,
  // the hold is not set, and the failure is traced.
  std::filesystem::create_directory(folder.Path() + "/T1.txt");  // held: a folder in its place
  writer.WriteRequest("CT  ", "012" "TABLE0000012");
  EXPECT_TRUE(host.posts.empty()) << "no notice for a file that is not there";
  EXPECT_NE(receiver.holdOff, kAwaitReplyHoldOffMs);
  EXPECT_NE(Trace().find("cannot be written"), std::string::npos);
  EXPECT_EQ(outbox.Waiting(), 1u) << "the request is kept";

  std::filesystem::remove(folder.Path() + "/T1.txt");
  outbox.Service();
  EXPECT_TRUE(host.posts.empty()) << "written again only a second later";
  // A failed write is tried again only once kRewriteAfterFailureMs has passed, and then the host
  // gets its notice.
  clock.Advance(kRewriteAfterFailureMs);
  outbox.Service();
  EXPECT_EQ(T1(), "CT   012\r\nTABLE0000012\r\n");
  EXPECT_EQ(host.posts.size(), 1u);
}

TEST_F(WriterTest, APileOfUnansweredRequestsIsTracedAndBoundedWithoutDroppingAny) {
  writer.WriteRequest("CT  ", "001" "TABLE0000001");
  // CT is with the host and not counted as waiting, so the kOutboxLimit CXGQ requests fill the
  // queue. A trace line is written each time kOutboxWarnEvery requests are waiting.
  for (size_t i = 0; i < kOutboxLimit; ++i) writer.WriteRequest("CXGQ", "002");
  EXPECT_EQ(outbox.Waiting(), kOutboxLimit);
  EXPECT_NE(Trace().find(std::to_string(kOutboxWarnEvery) + " requests wait for the host"), std::string::npos);
  writer.WriteRequest("JZ  ", "003" "TABLE0000003");
  EXPECT_EQ(outbox.Waiting(), kOutboxLimit) << "the newest is refused, the queued ones stay";
  EXPECT_NE(Trace().find("request \"JZ   003\" refused"), std::string::npos);
}

TEST_F(WriterTest, AfterCloseTheHostHearsNothingAndWaitingRequestsAreTraced) {
  writer.WriteRequest("CT  ", "001" "TABLE0000001");
  writer.WriteRequest("JZ  ", "002" "TABLE0000002");
  // After Close, answers match nothing and nothing more is handed over. Requests still waiting and
  // any new ones are each named in the trace.
  outbox.Close();
  EXPECT_EQ(Answer("CT   001"), ReplyMatch::None);
  writer.WriteRequest("HC  ", "003" "TABLE0000003000001");
  EXPECT_EQ(host.posts.size(), 1u);
  EXPECT_NE(Trace().find("request \"JZ   002\" not handed to the host"), std::string::npos);
  EXPECT_NE(Trace().find("request \"HC   003\" not handed to the host"), std::string::npos);
}

// Two threads at once, as in the program: the receive thread submits and
// services, the send thread reports answers. Every request reaches the host
// exactly once and in order.
TEST(RequestOutboxThreads, EveryRequestReachesTheHostOnceInOrder) {
  TempFolder folder;
  Logs logs(folder.Path());
  TMyThread receiver(platform::SystemClock());
  struct Host final : IHostNotifier, IRequestUi {
    bool PostToHost(uint32_t, int64_t, int64_t) override {
      ++notices;
      return true;
    }
    void MarkTerminalOn(const std::string&) override {}
    // The count is atomic because PostToHost runs on the main thread while the answering thread
    // reads it.
    std::atomic<int> notices{0};
  } host;
  RequestOutbox outbox(folder.Path(), logs, receiver, host, host, platform::SystemClock());
  constexpr int kRequests = 40;
  std::vector<std::string> seen;
  std::atomic<int> answered{0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The host reads each request once its notice is in, then answers.
  std::thread answering([&] {
    while (answered < kRequests && std::chrono::steady_clock::now() < deadline) {
      // A notice that has not yet been answered means that T1.txt holds a request. Its first eight
      // characters, such as "CT   100", are the head used for the claim.
      if (host.notices > answered) {
        seen.push_back(platform::ReadFileBytes(folder.Path(), "T1.txt").value_or(""));
        ++answered;
        outbox.ReplySent(outbox.ClaimReply(seen.back().substr(0, 8)).delivery);
      }
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < kRequests; ++i) {
    // Submit takes lines that are already formatted, so no request formatting is involved here.
    outbox.Submit({"CT", false, {"CT   " + std::to_string(100 + i)}});
    outbox.Service();
  }
  // The next request is handed over only inside Service, so the main thread keeps calling it until
  // all 40 are answered or 20 s have passed.
  while (answered < kRequests && std::chrono::steady_clock::now() < deadline) {
    outbox.Service();
    std::this_thread::yield();
  }
  answering.join();
  // seen is filled only by the answering thread and read after join, so no lock is needed to check
  // it.
  ASSERT_EQ(seen.size(), static_cast<size_t>(kRequests));
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(seen[i], "CT   " + std::to_string(100 + i) + "\r\n");
}

}  // namespace
}  // namespace dorvik
