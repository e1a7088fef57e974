/*
 * Tests the translation between terminal requests and the host's text exchange files. Pure helpers
 * are checked first: the catalogue of request codes and field widths, field splitting, the time
 * tail of order records, 20-byte screen wrapping, 50-byte answer pieces and the login reply frame.
 * The TTransTxt tests run a fake link with simulated terminals. A request is written to Tn.Txt in
 * the exchange folder and announced through ScriptedHost, and the host's Rn.Txt answer, with a
 * kMsgHost message whose lParam is port n, is turned into frames back to the terminal. Tests with
 * several cases build a fresh FakeLinkFixture, folder and host for each case.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/cp936.h"
#include "platform/exchange_files.h"
#include "rovan/translation/answer_layout.h"
#include "rovan/translation/catalogue.h"
#include "rovan/translation/trans_txt.h"
#include "tests/support/bytes.h"
#include "tests/support/fake_link.h"
#include "tests/support/temp_folder.h"

namespace rovan {
namespace {

using platform::Utf8ToCp936;
using testing_support::FakeLinkFixture;
using testing_support::TempFolder;
using testing_support::ToHex;

// Types with no widths have no fields to split. Types 38 and 41 share one code, as do 3 and 4.
TEST(Catalogue, LooksUpCodesAndWidths) {
  struct Case {
    int type;
    std::string code;
    std::vector<int> widths;
  } cases[] = {
      {13, "KT  ", {4, 2, 5}},
      {18, "DC  ", {7, 5, 4, 12, 2, 1, 3}},
      {30, "XGMM", {8, 8}},
      {38, "NOFu", {}},
      {41, "NOFu", {}},
      {254, "    ", {}},
      {3, Utf8ToCp936("请继"), {}},
      {4, Utf8ToCp936("请继"), {}},
      {33, "FLAS", {}},
  };
  for (const auto& c : cases) {
    CatalogueEntry entry = Lookup(static_cast<uint8_t>(c.type));
    EXPECT_EQ(entry.code, c.code) << c.type;
    EXPECT_EQ(entry.widths, c.widths) << c.type;
  }
}

// Fields are joined with single spaces and are not padded. Short data gives short or empty fields,
// as in "0012 0 " and "  ". Bytes beyond the summed widths are dropped, so the trailing 99 is
// lost, and an empty width list gives an empty line.
TEST(Catalogue, SplitsFieldsByWidth) {
  struct Case {
    std::string data;
    std::vector<int> widths;
    std::string line;
  } cases[] = {
      {"00120100004", {4, 2, 5}, "0012 01 00004"},
      {"00120", {4, 2, 5}, "0012 0 "},
      {"", {4, 2, 5}, "  "},
      {"0012010000499", {4, 2, 5}, "0012 01 00004"},
      {"anything", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitFields(c.data, c.widths), c.line) << c.data;
}

TEST(Catalogue, OrderRecordsEndInTheirTime) {
  std::string record = std::string(31, 'x') + "\x0A\x06\x1F";  // 10, 6, 31 sent plus one
  // The three bytes starting at offset 31 become hh:mm:ss. A string shorter than the stated record
  // length comes back unchanged.
  EXPECT_EQ(FormatTimeTail(record, 34), std::string(31, 'x') + "09:05:30");
  EXPECT_EQ(FormatTimeTail("short", 31), "short");
}

TEST(AnswerLayout, WrapsSoNoCharacterStraddlesALine) {
  std::string character = Utf8ToCp936("菜");
  struct Case {
    std::string in, out;
  } cases[] = {
      {std::string(19, 'a') + character, std::string(19, 'a') + " " + character},
      {std::string(18, 'a') + character + "b", std::string(18, 'a') + character + "b"},
      {std::string(20, 'a') + std::string(19, 'b') + character, std::string(20, 'a') + std::string(19, 'b') + " " + character},
      {character + character, character + character},
      {"", ""},
  };
  // A space is added only when a two-byte character would start at the last byte of a 20-byte
  // line. This is checked again on the second line in the third case, while 18 letters let the
  // character fit in bytes 18..19.
  for (const auto& c : cases) EXPECT_EQ(WrapText20(c.in), c.out) << ToHex(c.in);
}

// Each line is padded to a multiple of 20 bytes and the result is cut into 50-byte pieces, with no
// padding on the last piece. Four one-byte lines make 80 bytes, giving pieces of 50 and 30. A
// 21-byte line becomes 40 bytes, and a 70-byte line pads to 80 and also splits 50/30.
TEST(AnswerLayout, LinesFillWholeScreenLinesAndPiecesHold50Bytes) {
  auto pieces = SplitAnswer({std::string(20, 'A')});
  EXPECT_EQ(pieces, std::vector<std::string>{std::string(20, 'A')});
  pieces = SplitAnswer({std::string(21, 'B')});
  EXPECT_EQ(pieces, std::vector<std::string>{std::string(21, 'B') + std::string(19, ' ')});
  pieces = SplitAnswer({"1", "2", "3", "4"});
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], "1" + std::string(19, ' ') + "2" + std::string(19, ' ') + "3" + std::string(9, ' '));
  EXPECT_EQ(pieces[1], std::string(10, ' ') + "4" + std::string(19, ' '));
  pieces = SplitAnswer({std::string(70, 'C')});
  ASSERT_EQ(pieces.size(), 2u) << "a long line may give more than one piece at once";
  EXPECT_EQ(pieces[1].size(), 30u);
}

TEST(LoginReply, CarriesTheResultAndATenByteName) {
  std::string frame = BuildLoginReply(7, 29, 1, "Wang");
  EXPECT_EQ(ToHex(frame.substr(0, 9)), "00 07 F8 1D E2 0D 01 01 01");
  // The name is padded with spaces to exactly 10 bytes after the 9 leading bytes.
  EXPECT_EQ(frame.substr(9, 10), "Wang      ");
  EXPECT_TRUE(ParseFrame(7, frame).accepted);
}

// A host that answers each request notice by writing Rn.Txt and posting the
// answer notice, as a point-of-sale back end does.
class ScriptedHost final : public IHostNotifier {
 public:
  // Records every post and then runs onPost with lParam, the port number, so a test can write an
  // answer file in response. It always reports success.
  bool PostToHost(uint32_t message, int64_t wParam, int64_t lParam) override {
    posts.push_back({message, wParam, lParam});
    if (onPost) onPost(lParam);
    return true;
  }
  std::vector<ThreadMessage> posts;
  std::function<void(int64_t)> onPost;
};

class TranslationTest : public ::testing::Test, public FakeLinkFixture {
 protected:
  // The exchange folder is TXT under the temp folder. The link is given the translator so its
  // polling hands requests to it.
  TranslationTest() : trans(link, host, folder.Path() + "/TXT") { link.SetTranslator(&trans); }

  // The host answers port n with these lines after the request's header.
  void AnswerWith(std::vector<std::string> lines, int port = 1) {
    // The answer's first line is the front of the translator's exchange list, used as the header
    // the waiting request expects. The kMsgHost post with lParam set to the port tells the link
    // which line's answer is ready.
    host.onPost = [this, lines, port](int64_t) {
      TextList answer{trans.ExchangeList().front()};
      answer.insert(answer.end(), lines.begin(), lines.end());
      platform::WriteLines(folder.Path() + "/TXT", "R" + std::to_string(port) + ".Txt", answer);
      link.Messages().Post({kMsgHost, 0, port});
    };
  }
  std::string File(const std::string& name) {
    return platform::ReadFileBytes(folder.Path() + "/TXT", name).value_or("<missing>");
  }
  tools::SimTerminal& Terminal(int line, int number) { return *sims[static_cast<size_t>(line)]->Find(static_cast<uint8_t>(number)); }

  TempFolder folder;
  ScriptedHost host;
  TTransTxt trans;
};

TEST_F(TranslationTest, OpenTableRequestBecomesT1AndANotice) {
  AddLine("Com1", {7});
  Terminal(0, 7).requests.push_back({13, "00120100004", 50});
  AnswerWith({Utf8ToCp936("开台成功")});
  link.StartPolling();
  ASSERT_TRUE(RunUntil([&] { return !Terminal(0, 7).answerFrames.empty(); }));

  // Type 13 maps to code "KT  " and widths 4,2,5. The header is the code, a space and terminal
  // 007, and the data splits into 0012 01 00004; every line ends in CR LF.
  EXPECT_EQ(File("T1.Txt"), "KT   007\r\n0012 01 00004\r\n");
  ASSERT_EQ(host.posts.size(), 1u);
  EXPECT_EQ(host.posts[0].message, kMsgHost);
  EXPECT_EQ(host.posts[0].wParam, 0);
  EXPECT_EQ(host.posts[0].lParam, 1);
  std::string screen = Utf8ToCp936("开台成功");
  screen.resize(20, ' ');
  // The answer text is padded with spaces to one 20-byte screen line before it is framed.
  EXPECT_EQ(ToHex(Terminal(0, 7).answerFrames[0]), ToHex(PacketFrame(7, 13, 1, 1, screen)));
  EXPECT_EQ(pool.ports[0].Terminals[0].Header, "KT   007");
}

TEST_F(TranslationTest, AnOrderOfThreeRecordsGivesThreeLinesWithTimes) {
  AddLine("Com2", {1});
  std::string records;
  // Each record is 34 bytes, matching type 18's widths 7+5+4+12+2+1+3. Its last three bytes are
  // the time bytes that come out as 09:05:30.
  for (char dish : {'A', 'B', 'C'}) records += "0012   00101" + std::string(4, dish) + std::string(12, 'n') + "01" + "1" + "\x0A\x06\x1F";
  Terminal(0, 1).requests.push_back({18, records, 34});
  AnswerWith({"OK"}, 2);
  link.StartPolling();
  ASSERT_TRUE(RunUntil([&] { return !Terminal(0, 1).answerFrames.empty(); }));
  auto lines = platform::SplitLines(File("T2.Txt"));
  // One header line plus one line per record.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "DC   001");
  EXPECT_EQ(lines[1], "0012    00101 AAAA nnnnnnnnnnnn 01 1 09:05:30");
  EXPECT_EQ(lines[3], "0012    00101 CCCC nnnnnnnnnnnn 01 1 09:05:30");
}

TEST_F(TranslationTest, AnOrderWhoseLastPacketIsEmptyKeepsItsEarlierRecords) {
  AddLine("Com1", {1});
  TMComDcj& port = pool.ports[0];
  TDcjXx& terminal = port.Terminals[0];
  std::string record = std::string(31, 'r') + "\x0A\x06\x1F";
  port.Request = record;  // joined from the first packet; the last one was empty
  terminal.RecordLen = 0;
  std::string header;
  // Although RecordLen is 0, the records already joined in Request are written with their time
  // tail, and one assert is logged.
  trans.WriteRequest(port, 18, terminal, header);
  auto lines = platform::SplitLines(File("T1.Txt"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].substr(lines[1].size() - 8), "09:05:30");
  EXPECT_EQ(ui.asserts.size(), 1u);

  port.Request.clear();
  trans.WriteRequest(port, 18, terminal, header);
  EXPECT_EQ(File("T1.Txt"), "DC   001\r\n") << "no data at all: the header alone";
}

TEST_F(TranslationTest, AShortMessageIsAcknowledgedAtOnceWithoutWaiting) {
  AddLine("Com1", {3});
  Terminal(0, 3).requests.push_back({28, "001hello", 50});
  link.StartPolling();
  double before = clock.NowMs();
  ASSERT_TRUE(RunUntil([&] { return !host.posts.empty(); }));
  ASSERT_TRUE(RunUntil([&] { return !Terminal(0, 3).singleFrames.empty() || Terminal(0, 3).polls > 1; }));
  // The short message is announced and acknowledged without waiting for an answer file, so under a
  // second of simulated time passes.
  EXPECT_LT(clock.NowMs() - before, 1000) << "no reply wait";
  // The 3-byte number is split from the text by a space.
  EXPECT_EQ(File("T1.Txt"), "DX   003\r\n001 hello\r\n");
  // The acknowledgement of a short message is a command frame C = 1.
  bool acked = false;
  for (const auto& w : fakes[0]->written) acked |= w == CommandFrame(3, kAckPacket);
  EXPECT_TRUE(acked);
}

// The other line's answer file may carry the very same header (same code,
// same terminal number there): only this line's notice is taken.
TEST_F(TranslationTest, AnAnswerForAnotherPortDoesNotEndTheWait) {
  AddLine("Com1", {1});
  Terminal(0, 1).requests.push_back({26, "0012", 50});
  // R2.Txt is written first with an upper-case header and announced for port 2. Only the later
  // notice with lParam 1 may end port 1's wait, even though its header is in lower case.
  host.onPost = [this](int64_t) {
    platform::WriteLines(folder.Path() + "/TXT", "R2.Txt", {"ZDCX 001", "other"});
    link.Messages().Post({kMsgHost, 0, 2});
    platform::WriteLines(folder.Path() + "/TXT", "R1.Txt", {"zdcx 001", "mine"});
    link.Messages().Post({kMsgHost, 0, 1});
  };
  link.StartPolling();
  ASSERT_TRUE(RunUntil([&] { return !Terminal(0, 1).answerFrames.empty(); }));
  EXPECT_EQ(Terminal(0, 1).answerFrames[0].substr(8, 4), "mine") << "the header matched, letter case ignored";
}

// A time query or a short message is never answered, so nothing tells the
// link when the host has read it; the line's next request must not replace
// Tn.Txt before the host has opened it (or the read limit has passed).
TEST_F(TranslationTest, AnUnansweredRequestStaysUntilTheHostHasOpenedIt) {
  struct Case {
    const char* name;
    uint8_t type;
    std::string data;
    bool hostReads;
  } cases[] = {
      {"time query, host reads", kTimeType, "", true},
      {"time query, host never reads", kTimeType, "", false},
      {"short message, host reads", 28, "001hello", true},
      {"short message, host never reads", 28, "001hello", false},
  };
  for (const auto& c : cases) {
    FakeLinkFixture f;
    TempFolder txt;
    ScriptedHost readingHost;
    TTransTxt t(f.link, readingHost, txt.Path());
    f.link.SetTranslator(&t);
    auto& terminal = *f.AddLine("Com1", {3}).Find(3);
    terminal.requests.push_back({c.type, c.data, 50});
    terminal.requests.push_back({26, "0012", 50});
    std::vector<std::string> read;
    std::vector<double> noticeTimes;
    // The first notice is for the unanswered request, and the host reads T1.Txt then only if the
    // case says so. The second notice is for the bill query, which the host always reads and
    // answers for port 1.
    readingHost.onPost = [&](int64_t) {
      noticeTimes.push_back(f.clock.NowMs());
      if (c.hostReads || noticeTimes.size() > 1) read.push_back(platform::ReadFileBytes(txt.Path(), "T1.Txt").value_or(""));
      if (noticeTimes.size() > 1) {
        platform::WriteLines(txt.Path(), "R1.Txt", {"ZDCX 003", "ok"});
        f.link.Messages().Post({kMsgHost, 0, 1});
      }
    };
    f.link.StartPolling();
    ASSERT_TRUE(f.RunUntil([&] { return !terminal.answerFrames.empty(); })) << c.name;
    ASSERT_EQ(noticeTimes.size(), 2u) << c.name;
    // Without a read, the bill query waits at least kHostReadLimitMs before replacing T1.Txt, and
    // one assert naming the file is logged.
    double gap = noticeTimes[1] - noticeTimes[0];
    if (c.hostReads) {
      EXPECT_LT(gap, 1000) << c.name << ": no wait once the host has opened the file";
      ASSERT_EQ(read.size(), 2u);
      EXPECT_EQ(read[0].substr(0, 4), c.type == kTimeType ? "KJ  " : "DX  ") << c.name;
      EXPECT_TRUE(f.ui.asserts.empty()) << c.name;
    } else {
      EXPECT_GE(gap, kHostReadLimitMs) << c.name;
      ASSERT_EQ(f.ui.asserts.size(), 1u) << c.name;
      EXPECT_NE(f.ui.asserts[0].find("has not read T1.Txt"), std::string::npos) << c.name;
    }
    // In every case T1.Txt ends up holding the bill query: ZDCX, terminal 003 and its data.
    EXPECT_EQ(read.back(), "ZDCX 003\r\n0012\r\n") << c.name;
  }
}

TEST_F(TranslationTest, NoAnswerWithinTwentySecondsGivesTheBusyText) {
  struct Case {
    const char* name;
    bool answerHeaderOnly;
  } cases[] = {{"silent host", false}, {"header only", true}};
  for (const auto& c : cases) {
    FakeLinkFixture f;
    TempFolder txt;
    ScriptedHost quietHost;
    TTransTxt t(f.link, quietHost, txt.Path());
    f.link.SetTranslator(&t);
    auto& terminal = *f.AddLine("Com1", {1}).Find(1);
    terminal.requests.push_back({26, "0012", 50});
    if (c.answerHeaderOnly) {
      quietHost.onPost = [&](int64_t) {
        platform::WriteLines(txt.Path(), "R1.Txt", {t.ExchangeList().front()});
        f.link.Messages().Post({kMsgHost, 0, 1});
      };
    }
    f.link.StartPolling();
    double before = f.clock.NowMs();
    ASSERT_TRUE(f.RunUntil([&] { return !terminal.answerFrames.empty(); })) << c.name;
    // The text of the answer frame lies after its first 8 bytes and before its last 2.
    std::string piece = terminal.answerFrames[0].substr(8, terminal.answerFrames[0].size() - 10);
    EXPECT_EQ(piece.substr(0, BusyText().size()), BusyText()) << c.name;
    // A busy answer leaves no repeat key stored for the terminal.
    EXPECT_TRUE(f.pool.ports[0].Terminals[0].RepeatKey.empty()) << c.name;
    if (!c.answerHeaderOnly) {
      // Only the silent host makes the link wait the full 20000 ms; a header-only answer also
      // gives the busy text.
      EXPECT_GE(f.clock.NowMs() - before, 20000) << c.name;
    }
  }
}

// A request file that cannot be written must not be announced: the host
// would read the previous request again and book it twice. The terminal is
// told to try again (a short message is left unacknowledged, so the terminal
// offers it again by itself), its repeat reaches the host once the file can
// be written, and the failure is logged once for the whole episode.
TEST_F(TranslationTest, ARequestFileThatCannotBeWrittenIsNeverAnnounced) {
  namespace fs = std::filesystem;
  // How the terminal learns of the failure: a busy answer, no acknowledgement, or nothing at all
  // for a time query.
  enum class Told { Busy, Unacknowledged, Nothing };
  struct Case {
    const char* name;
    uint8_t type;
    std::string data;
    const char* blocker;  // a folder in the way of a file the request needs
    Told told;
  } cases[] = {
      {"open table, request file", 13, "00150100004", ".T1.Txt.tmp/x", Told::Busy},
      {"bill query, old answer undeletable", 26, "0012", "R1.Txt/x", Told::Busy},
      {"short message", 28, "001hello", ".T1.Txt.tmp/x", Told::Unacknowledged},
      {"time query (its answer is the time)", kTimeType, "", ".T1.Txt.tmp/x", Told::Nothing},
  };
  for (const auto& c : cases) {
    FakeLinkFixture f;
    TempFolder txt;
    ScriptedHost host;
    TTransTxt t(f.link, host, txt.Path());
    f.link.SetTranslator(&t);
    platform::WriteLines(txt.Path(), "T1.Txt", {"KT   007", "0012 01 00004"});  // the previous request
    // A folder at the temporary path .T1.Txt.tmp, or at R1.Txt, makes creating the new file or
    // deleting the old answer fail, while the previous T1.Txt stays in place.
    fs::create_directories(txt.Path() + "/" + c.blocker);
    auto& terminal = *f.AddLine("Com1", {7}).Find(7);
    terminal.requests.push_back({c.type, c.data, 50});
    f.link.StartPolling();
    switch (c.told) {
      case Told::Busy: {
        ASSERT_TRUE(f.RunUntil([&] { return !terminal.answerFrames.empty(); })) << c.name;
        std::string piece = terminal.answerFrames[0].substr(8, terminal.answerFrames[0].size() - 10);
        EXPECT_EQ(piece.substr(0, BusyText().size()), BusyText()) << c.name;
        break;
      }
      case Told::Unacknowledged:
        // Offered again and again, and never shown anything as a message.
        ASSERT_TRUE(f.RunUntil([&] { return terminal.sentInFull.size() >= 3; })) << c.name;
        EXPECT_TRUE(terminal.singleFrames.empty()) << c.name;
        EXPECT_TRUE(terminal.answerFrames.empty()) << c.name;
        break;
      case Told::Nothing:
        ASSERT_TRUE(f.RunUntil([&] { return terminal.polls > 10; })) << c.name;
        break;
    }
    EXPECT_TRUE(host.posts.empty()) << c.name << ": no notice without the new file";
    EXPECT_EQ(platform::ReadFileBytes(txt.Path(), "T1.Txt").value_or(""), "KT   007\r\n0012 01 00004\r\n") << c.name;
    ASSERT_EQ(f.ui.asserts.size(), 1u) << c.name << ": logged once";

    // The disk recovers: the repeat is handed over, and the recovery logged.
    fs::remove_all(txt.Path() + "/" + fs::path(c.blocker).parent_path().string());
    // The unacknowledged short message is offered again by the terminal itself; the other cases
    // queue a repeat by hand.
    if (c.told != Told::Unacknowledged) terminal.requests.push_back({c.type, c.data, 50});
    ASSERT_TRUE(f.RunUntil([&] { return !host.posts.empty(); })) << c.name;
    EXPECT_EQ(host.posts.size(), 1u) << c.name;
    EXPECT_NE(platform::ReadFileBytes(txt.Path(), "T1.Txt").value_or(""), "KT   007\r\n0012 01 00004\r\n") << c.name;
    ASSERT_EQ(f.ui.asserts.size(), 2u) << c.name;
    EXPECT_NE(f.ui.asserts[1].find("can be written again"), std::string::npos) << c.name;
    if (c.told == Told::Unacknowledged) {
      ASSERT_TRUE(f.RunUntil([&] { return terminal.outgoing.empty(); })) << c.name << ": acknowledged once handed over";
      EXPECT_EQ(host.posts.size(), 1u) << c.name;
    }
  }
}

TEST_F(TranslationTest, LoginAnswersSetTheWaiterAndReplyWithTheResult) {
  struct Case {
    const char* name;
    std::vector<std::string> answer;
    uint8_t result;
    std::string replyName;
    char loginFlag;
  } cases[] = {
      {"accepted", {"1 Wang"}, 1, "Wang      ", '1'},
      {"refused", {"0"}, 2, "          ", '0'},
      {"no result line", {}, 2, "          ", '0'},
  };
  for (const auto& c : cases) {
    FakeLinkFixture f;
    TempFolder txt;
    ScriptedHost loginHost;
    TTransTxt t(f.link, loginHost, txt.Path());
    f.link.SetTranslator(&t);
    auto& terminal = *f.AddLine("Com1", {12}).Find(12);
    // Login data: 10 bytes, the 4-byte waiter code, 8 bytes.
    terminal.requests.push_back({29, "0000000000" "0042" "password", 50});
    loginHost.onPost = [&](int64_t) {
      TextList answer{t.ExchangeList().front()};
      answer.insert(answer.end(), c.answer.begin(), c.answer.end());
      platform::WriteLines(txt.Path(), "R1.Txt", answer);
      f.link.Messages().Post({kMsgHost, 0, 1});
    };
    f.link.StartPolling();
    // The reply is a single frame. It carries result 1 and the name when the host accepts, and
    // result 2 with ten spaces when it refuses or sends no result line after the header.
    ASSERT_TRUE(f.RunUntil([&] { return !terminal.singleFrames.empty(); })) << c.name;
    EXPECT_EQ(ToHex(terminal.singleFrames[0]), ToHex(BuildLoginReply(12, 29, c.result, c.replyName))) << c.name;
    const TDcjXx& record = f.pool.ports[0].Terminals[0];
    // Only an accepted login stores the waiter code, taken from bytes 10..13 of the request, and
    // the name from the answer.
    EXPECT_EQ(record.LoginFlag, c.loginFlag) << c.name;
    if (c.loginFlag == '1') {
      EXPECT_EQ(record.WaiterCode, "0042");
      EXPECT_EQ(record.WaiterName, "Wang");
    }
    // The login exchange leaves the link in normal mode.
    EXPECT_EQ(f.link.LinkMode(), LinkModeValue::Normal);
  }
}

TEST_F(TranslationTest, WritingARequestDeletesTheOldAnswerWhateverItsCase) {
  AddLine("Com1", {1});
  platform::WriteLines(folder.Path() + "/TXT", "r1.txt", {"stale"});
  pool.ports[0].Request = "0012";
  std::string header;
  // The stale r1.txt in lower case is still found and removed. The bill query's header is ZDCX, a
  // space and the terminal number.
  trans.WriteRequest(pool.ports[0], 26, pool.ports[0].Terminals[0], header);
  EXPECT_EQ(header, "ZDCX 001");
  EXPECT_FALSE(platform::FindFile(folder.Path() + "/TXT", "R1.Txt"));
}

TEST_F(TranslationTest, TheHotelNameIsTheFirstLineOfItsFile) {
  // With no hotel-name file there is no value. Once the file exists, only its first line is
  // returned.
  EXPECT_FALSE(trans.ReadHotelName());
  platform::WriteLines(folder.Path() + "/TXT", "酒店名称.Txt", {Utf8ToCp936("演示酒店"), "second"});
  EXPECT_EQ(trans.ReadHotelName(), Utf8ToCp936("演示酒店"));
}

TEST(ExchangePortNumber, ComesFromTheFourthAndFifthCharacters) {
  // The number comes from the characters after the three-letter prefix, whatever their case. "Com"
  // with nothing after it gives 0.
  EXPECT_EQ(ExchangePortNumber("Com1"), 1);
  EXPECT_EQ(ExchangePortNumber("COM8"), 8);
  EXPECT_EQ(ExchangePortNumber("Com"), 0);
}

}  // namespace
}  // namespace rovan
