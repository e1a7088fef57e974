/*
 * Checks the serial frame codec byte by byte. Frames are built as 00, the terminal, its
 * complement, a type, its complement, an optional length, data, a checksum and FF, and the parser
 * accepts or rejects replies in that same order. It also covers the test-echo frame and its
 * rolling sequence, the time and record broadcasts with their fixed-width text fields cut on
 * character boundaries, the counter encoding, and FinishFrame's length cap. Last come the gatherer
 * that collects bytes from a leading 00 to the first FF, and CutCp936. Expected bytes are compared
 * as hex text so that a failure prints readably.
 */
#include "rovan/link/frame_codec.h"

#include <gtest/gtest.h>

#include "rovan/link/frame_gatherer.h"
#include "tests/support/bytes.h"

namespace rovan {
namespace {

using testing_support::Hex;
using testing_support::ToHex;

// Each command frame is 00, the terminal, 255 minus the terminal, the command, 255 minus the
// command and FF; a poll leaves out the command pair, so terminal 1 gives 00 01 FE FF.
TEST(FrameCodec, BuildsPollsAndCommands) {
  struct Case {
    uint8_t terminal, command;
    const char* bytes;
  } cases[] = {
      {1, kPoll, "00 01 FE FF"},
      {1, kAckPacket, "00 01 FE 01 FE FF"},
      {7, kRepeatPacket, "00 07 F8 02 FD FF"},
      {253, kOfferMessages, "00 FD 02 03 FC FF"},
      {kAllTerminals, kEndDownload, "00 FE 01 04 FB FF"},
      {2, kDownloadNotice, "00 02 FD 23 DC FF"},
  };
  // The raw bytes go into the failure message so that a failing case is named.
  for (const auto& c : cases) EXPECT_EQ(ToHex(CommandFrame(c.terminal, c.command)), ToHex(Hex(c.bytes))) << c.bytes;
}

// After the command pair, the length 04 counts only the data bytes (count 3, index 2 and the two
// letters), and the checksum and FF follow.
TEST(FrameCodec, AnswerPacketCarriesCountIndexAndChecksum) {
  // data 03 02 41 42: sum 0x88 -> (136 mod 128) + 1 = 9
  EXPECT_EQ(ToHex(PacketFrame(1, 18, 3, 2, "AB")), "00 01 FE 12 ED 04 03 02 41 42 09 FF");
}

// The checksum is the byte sum mod 128 plus one, so its value runs from 1 to 128 and cannot be 0
// or the FF terminator.
TEST(FrameCodec, ChecksumStaysBetweenOneAnd128) {
  EXPECT_EQ(Checksum(""), 1);
  EXPECT_EQ(Checksum(std::string(1, '\x7F')), 128);
  EXPECT_EQ(Checksum(std::string(1, '\x80')), 1);
  // 300 bytes of 0xFE sum to 76200, which is 40 mod 128, so 41 is expected.
  EXPECT_EQ(Checksum(std::string(300, '\xFE')), (300 * 0xFE) % 128 + 1);
}

// The 61 bytes are six header bytes, 0x35 (53) bytes counted by the length, the checksum and FF;
// the frame as sent must pass as the terminal's echo.
TEST(FrameCodec, TestFrameForTerminalOneWithFirstSequence) {
  std::string frame = TestFrame(1, 1);
  ASSERT_EQ(frame.size(), 61u);
  EXPECT_EQ(ToHex(frame.substr(0, 8)), "00 01 FE 55 AA 35 01 01");
  EXPECT_EQ(ToHex(frame.substr(59)), "64 FF");
  EXPECT_TRUE(ValidateTestEcho(1, frame, 1));
}

// Next starts at 1 and advances by one, and after 254 it comes back to 1; Current repeats the last
// value given.
TEST(FrameCodec, TestSequenceRunsOneTo254AndRoundAgain) {
  TestSequence sequence;
  EXPECT_EQ(sequence.Next(), 1);
  for (int i = 2; i <= 254; ++i) sequence.Next();
  EXPECT_EQ(sequence.Current(), 254);
  EXPECT_EQ(sequence.Next(), 1);
}

// A valid echo must match the terminal, the sequence it was built with, its data bytes, the full
// length and the FF ending; each copy below breaks one of these.
TEST(FrameCodec, TestEchoChecks) {
  std::string good = TestFrame(3, 9);
  EXPECT_TRUE(ValidateTestEcho(3, good, 9));
  EXPECT_FALSE(ValidateTestEcho(3, good, 10)) << "the checksum uses the S of the frame just sent";
  EXPECT_FALSE(ValidateTestEcho(4, good, 9));
  std::string counting = good;
  // A changed data byte must be rejected even though the length and the ending still match.
  counting[20] = '\x40';
  EXPECT_FALSE(ValidateTestEcho(3, counting, 9));
  std::string shortReply = good.substr(0, 10);
  EXPECT_FALSE(ValidateTestEcho(3, shortReply, 9));
  std::string noTerminator = good;
  noTerminator.back() = '\x01';
  EXPECT_FALSE(ValidateTestEcho(3, noTerminator, 9));
}

// A fixed broken-down time whose weekday, month and single-digit fields exercise the offsets and
// zero padding TimeFrame applies.
std::tm SampleTime() {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;   // December
  t.tm_mday = 12;
  t.tm_wday = 6;   // Saturday -> 7
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 3;
  return t;
}

// The 13 digits are the two-digit year 26, weekday 6+1 = 7, month 11+1 = 12, then day, hour,
// minute and second; the 20-byte name field centres 5 bytes with 7 blanks before and 8 after, the
// odd blank going right; the checksum covers the 35 bytes from index 6.
TEST(FrameCodec, TimeFrameCentresTheHotelName) {
  std::string frame = TimeFrame(5, "Hotel", SampleTime());
  ASSERT_EQ(frame.size(), 35u + 8u);
  EXPECT_EQ(ToHex(frame.substr(0, 8)), "00 05 FA 05 FA 23 01 01");
  EXPECT_EQ(frame.substr(8, 13), "2671212090503");
  EXPECT_EQ(frame.substr(21, 20), std::string(7, ' ') + "Hotel" + std::string(8, ' '));
  EXPECT_EQ(static_cast<uint8_t>(frame[41]), Checksum(frame.substr(6, 35)));
  EXPECT_EQ(static_cast<uint8_t>(frame.back()), 0xFF);
}

TEST(FrameCodec, LongHotelNameIsCutWithoutSplittingACharacter) {
  // 19 ASCII bytes then a double-byte character: the character would end at
  // byte 21, so it is left out and the name is centred as 19 bytes.
  std::string name = std::string(19, 'A') + "\xBE\xC6" + "tail";
  std::string frame = TimeFrame(1, name, SampleTime());
  ASSERT_EQ(frame.size(), 43u);
  EXPECT_EQ(frame.substr(21, 20), std::string(19, 'A') + " ");
  // Exactly 20 bytes, with the character ending on the last byte, is kept whole and gets no
  // padding.
  std::string exact = std::string(18, 'B') + "\xBE\xC6" + "more";
  EXPECT_EQ(TimeFrame(1, exact, SampleTime()).substr(21, 20), std::string(18, 'B') + "\xBE\xC6");
}

// Each byte is one more than a base-200 digit of n, low digit first: 401 is 2*200+1, giving 1+1 =
// 02 and 2+1 = 03.
TEST(FrameCodec, RecordCountersAreSentPlusOneInBase200) {
  struct Case {
    int n;
    const char* bytes;
  } cases[] = {{0, "01 01"}, {199, "C8 01"}, {200, "01 02"}, {401, "02 03"}};
  for (const auto& c : cases) EXPECT_EQ(ToHex(EncodeCounter(c.n)), c.bytes) << c.n;
}

TEST(FrameCodec, RecordFrameBroadcastsOneTableLine) {
  // Table 3 and the counters 200 and 1 encode as 01 02 and 02 01 after the length, and the line is
  // cut to width 12.
  std::string frame = RecordFrame(3, 200, 1, "ABCDEFGHIJKLMNOP", 12);
  // K = table + 1 = 4; L = W + 4 = 16
  EXPECT_EQ(ToHex(frame.substr(0, 10)), "00 FE 01 04 FB 10 01 02 02 01");
  EXPECT_EQ(frame.substr(10, 12), "ABCDEFGHIJKL");
  // The checksum covers the 16 bytes after the length: both counters and the text.
  EXPECT_EQ(static_cast<uint8_t>(frame[22]), Checksum(frame.substr(6, 16)));
  // std::string("X").append(...): GCC 12 at -O3 warns falsely (-Wrestrict)
  // about "literal" + std::string temporaries.
  EXPECT_EQ(RecordFrame(4, 1, 1, "X", 14).substr(10, 14), std::string("X").append(13, ' '));
}

TEST(FrameCodec, RecordFrameNeverSplitsACharacterNorCarriesADelimiter) {
  // "AB" + two double-byte characters, cut at 5 bytes: the second character
  // would be split, so it goes and a blank takes its first byte's place.
  std::string line = std::string("AB").append(Hex("B2 CB C6 B7"));
  EXPECT_EQ(RecordFrame(3, 1, 1, line, 5).substr(10, 5), std::string("AB").append(Hex("B2 CB")).append(" "));
  // 0xFF and 0x00 each become a blank, because inside a frame the gatherer would read them as an
  // end or a new start.
  EXPECT_EQ(RecordFrame(3, 1, 1, std::string("A").append(Hex("FF 00")).append("B"), 4).substr(10, 4), "A  B");
}

// FinishFrame treats the first five bytes as the header and inserts the count of what follows as
// the length (13 here: three 01 bytes and a ten-byte name); it then appends that data's checksum
// and FF, while a bare three-byte header only gains FF.
TEST(FrameCodec, FinishFrameInsertsLengthAndAppendsChecksum) {
  std::string prepared = Hex("00 07 F8 1D E2 01 01 01") + "NAME      ";
  std::string frame = FinishFrame(prepared);
  EXPECT_EQ(ToHex(frame.substr(0, 6)), "00 07 F8 1D E2 0D");
  EXPECT_EQ(frame.substr(6, 13), prepared.substr(5));
  EXPECT_EQ(static_cast<uint8_t>(frame[19]), Checksum(prepared.substr(5)));
  EXPECT_EQ(static_cast<uint8_t>(frame.back()), 0xFF);
  EXPECT_EQ(ToHex(FinishFrame(Hex("00 07 F8"))), "00 07 F8 FF");
}

// 300 data bytes are cut to 254, so the frame is 5 header bytes, the length, 254 data bytes, the
// checksum and FF, and the parser accepts it.
TEST(FrameCodec, FinishFrameNeverWritesAWrongLengthByte) {
  std::string prepared = Hex("00 07 F8 1C E3") + std::string(300, 'x');
  std::string frame = FinishFrame(prepared);
  EXPECT_EQ(static_cast<uint8_t>(frame[5]), 254) << "0xFF would end the frame early";
  EXPECT_EQ(frame.size(), 254u + 8u);
  EXPECT_TRUE(ParseFrame(7, frame).accepted);
}

// One parser case; PrintTo makes gtest show the case name rather than the raw field bytes.
struct ParseCase {
  const char* name;
  uint8_t terminal;
  const char* bytes;
  bool accepted;
  uint8_t type;
  const char* payload;
  friend void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }
};

class ParseFrameTest : public ::testing::TestWithParam<ParseCase> {};

// Type and payload are compared only for accepted frames.
TEST_P(ParseFrameTest, ChecksFramesInOrder) {
  const ParseCase& c = GetParam();
  ParsedFrame parsed = ParseFrame(c.terminal, Hex(c.bytes));
  EXPECT_EQ(parsed.accepted, c.accepted);
  if (c.accepted) {
    EXPECT_EQ(parsed.type, c.type);
    EXPECT_EQ(ToHex(parsed.payload), ToHex(Hex(c.payload)));
  }
}

// A reply of just the address is accepted with kNoType; types 0, 201 and 254 are rejected, as is a
// bad complement; a command-only reply keeps FF as its payload; a data frame's payload is what the
// length byte counts, without the checksum, and a length one off either way is rejected.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseFrameTest,
    ::testing::Values(ParseCase{"EmptyReply", 5, "00 05 FA FF", true, kNoType, ""},
                      ParseCase{"CommandOnly", 1, "00 01 FE 04 FB FF", true, 4, "FF"},
                      ParseCase{"DataFrame", 1, "00 01 FE 12 ED 04 03 02 41 42 09 FF", true, 18, "03 02 41 42"},
                      ParseCase{"WrongTerminal", 2, "00 01 FE FF", false, 0, ""},
                      ParseCase{"BadAddressCheck", 1, "00 01 FD FF", false, 0, ""},
                      ParseCase{"NoHeader", 1, "01 01 FE FF", false, 0, ""},
                      ParseCase{"TypeZero", 1, "00 01 FE 00 FF FF", false, 0, ""},
                      ParseCase{"Type201", 1, "00 01 FE C9 36 FF", false, 0, ""},
                      ParseCase{"Type254", 1, "00 01 FE FE 01 FF", false, 0, ""},
                      ParseCase{"BadTypeCheck", 1, "00 01 FE 04 FA FF", false, 0, ""},
                      ParseCase{"LengthOneShort", 1, "00 01 FE 12 ED 03 03 02 41 42 09 FF", false, 0, ""},
                      ParseCase{"LengthOneLong", 1, "00 01 FE 12 ED 05 03 02 41 42 09 FF", false, 0, ""},
                      ParseCase{"BadChecksum", 1, "00 01 FE 12 ED 04 03 02 41 42 0A FF", false, 0, ""},
                      ParseCase{"TooShort", 1, "00 01 FF", false, 0, ""},
                      ParseCase{"CommandWithoutTerminator", 1, "00 01 FE 04 FB 01", false, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A byte is kept only once a 00 has started a frame, a later 00 restarts it, and FF completes it;
// 200 gathered bytes plus FF make a 201-byte frame, while FF after 201 bytes reports Overflow.
TEST(FrameGatherer, StartsAtZeroEndsAtFirstFFAndGivesUpAfter201Bytes) {
  std::string buffer;
  EXPECT_EQ(GatherByte(buffer, 0x41), Gathered::Nothing) << "bytes outside a frame are dropped";
  EXPECT_EQ(GatherByte(buffer, 0xFF), Gathered::Nothing);
  EXPECT_TRUE(buffer.empty());
  GatherByte(buffer, 0x00);
  GatherByte(buffer, 0x01);
  GatherByte(buffer, 0x00);  // restarts
  GatherByte(buffer, 0x02);
  EXPECT_EQ(GatherByte(buffer, 0xFF), Gathered::Frame);
  EXPECT_EQ(ToHex(buffer), "00 02 FF");

  buffer.clear();
  GatherByte(buffer, 0x00);
  for (int i = 0; i < 199; ++i) GatherByte(buffer, 0x10);
  EXPECT_EQ(buffer.size(), 200u);
  EXPECT_EQ(GatherByte(buffer, 0xFF), Gathered::Frame) << "a frame of 201 bytes is accepted";
  buffer.resize(201);
  buffer.back() = 0x10;
  EXPECT_EQ(GatherByte(buffer, 0xFF), Gathered::Overflow);
}

// CutCp936 keeps the longest prefix within the byte limit that ends on a whole character, so a
// lead byte without its trail byte is dropped even when the limit has room.
TEST(FrameCodec, CutCp936KeepsDoubleByteCharactersWhole) {
  EXPECT_EQ(CutCp936("ab\xBE\xC6", 3), "ab");
  EXPECT_EQ(CutCp936("ab\xBE\xC6", 4), "ab\xBE\xC6");
  EXPECT_EQ(CutCp936("\xBE", 5), "") << "a lone lead byte at the end is not a character";
}

}  // namespace
}  // namespace rovan
