/*
 * Checks the bytes of the frames the station link sends and the decoding of what the station
 * reports. Messages are cut into chunks of at most kMessageChunk bytes (54 in these cases) without
 * splitting a two-byte CP936 character. Each chunk then becomes one frame: three zero bytes, a
 * lead byte, a type byte, a length, then address, packet number, more-follows flag, code and
 * chunk. Record frames repeat their code, terminal number and prefix in every packet, so each
 * packet carries fewer chunk bytes. Poll, query, configuration and data-station frames are fixed
 * byte sequences checked whole.
 */
#include "dorvik/station/station_frames.h"

#include <gtest/gtest.h>

#include "platform/cp936.h"
#include "tests/support/bytes.h"

namespace dorvik {
namespace {

using testing_support::Hex;
using testing_support::ToHex;

// Reduces SplitChunks output to chunk lengths so each case compares one short vector; an empty
// text still yields one empty chunk.
std::vector<size_t> ChunkSizes(const std::string& text) {
  std::vector<size_t> sizes;
  for (const auto& chunk : SplitChunks(text, kMessageChunk)) sizes.push_back(chunk.size());
  return sizes;
}

// With 53 plain bytes before a two-byte character, byte 54 would be the character's first half, so
// the cut moves back to 53 and the character opens the next chunk.
TEST(StationFrames, MessagesSplitInto54ByteChunksWithoutCuttingACharacter) {
  std::string character = platform::Utf8ToCp936("菜");
  struct Case {
    const char* name;
    std::string text;
    std::vector<size_t> sizes;
  } cases[] = {
      {"54 bytes", std::string(54, 'a'), {54}},
      {"55 bytes", std::string(55, 'a'), {54, 1}},
      {"55, byte 54 opens a character", std::string(53, 'a') + character, {53, 2}},
      {"107, byte 54 opens a character", std::string(53, 'a') + character + std::string(52, 'b'), {53, 54}},
      {"empty", "", {0}},
  };
  for (const auto& c : cases) EXPECT_EQ(ChunkSizes(c.text), c.sizes) << c.name;
}

TEST(StationFrames, DataFramesCarryLengthAddressPacketFlagAndCode) {
  // Length 07 counts address 07, packet 01, flag 00 and the four code bytes.
  EXPECT_EQ(ToHex(DataFrame(0xC0, 7, 1, false, "FHJS", "")), "00 00 00 C0 02 07 07 01 00 46 48 4A 53");
  auto frames = MessageFrames(0xC5, 12, "DC", std::string(55, 'x'));
  ASSERT_EQ(frames.size(), 2u);
  // 0x3D is 61: address, packet and flag, the code padded with spaces to four bytes, and 54 chunk
  // bytes. With the six leading bytes the frame is 67 long.
  EXPECT_EQ(ToHex(frames[0].substr(0, 13)), "00 00 00 C5 02 3D 0C 01 01 44 43 20 20") << "length 61, more follows";
  EXPECT_EQ(ToHex(frames[1].substr(0, 9)), "00 00 00 C5 02 08 0C 02 00") << "same lead byte, last packet";
  EXPECT_EQ(frames[0].size(), 67u) << "the largest frame Dorvik sends";
}

TEST(StationFrames, RecordFramesRepeatTheirPrefixInEveryPacket) {
  std::string line = "ABCDEFGHCODEx";  // 13 characters: code CODE, one byte of chunk
  auto frames = RecordFrames(0, 7, line);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(static_cast<uint8_t>(frames[0][5]), 21) << "length 20 + chunk";
  // After the nine header bytes come the code, the terminal number as five digits and the first
  // eight characters, then the chunk: 4 + 5 + 8 + 1 = 18 bytes.
  EXPECT_EQ(frames[0].substr(9), "CODE00007ABCDEFGHx");
  EXPECT_EQ(static_cast<uint8_t>(frames[0][3]), 0xC0) << "always the plain lead byte";

  auto two = RecordFrames(0, 12, "ABCDEFGHCODE" + std::string(42, 'y'));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].substr(13, 13), "00012ABCDEFGH");
  // Only the 42nd y reaches the second packet, so the first packet held 41 chunk bytes after its
  // 26 bytes of header, code, number and prefix.
  EXPECT_EQ(two[1].substr(26), "y");
  EXPECT_TRUE(RecordFrames(0, 1, "ABCDEFGHCODE").empty()) << "12 characters: no frame";
}

TEST(StationFrames, PollQueryAndConfigurationBytes) {
  EXPECT_EQ(ToHex(PollFrame(7)), "00 00 00 C0 01 07");
  EXPECT_EQ(ToHex(QueryBeginFrame()), "00 00 00 C0 04");
  EXPECT_EQ(ToHex(StationQueryFrame(3)), "00 00 00 C3 03");
  EXPECT_EQ(ToHex(QueryEndFrame()), "00 00 00 C0 05");
  EXPECT_EQ(ToHex(ConfigModeCommand()), "FF 23 DC 55 AA");
  EXPECT_EQ(ToHex(DataStationRecord(5, 3)), "03 50 8A C3");
  EXPECT_EQ(ToHex(DataStationRecord(0xF, 1)), "03 50 9E C1");
  auto polls = DirectPollFrames(9, std::string(60, 'a'));
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(ToHex(polls[0]), "00 00 00 01 09");
}

TEST(StationFrames, StationReportsDecode) {
  StationReport report;
  ASSERT_TRUE(DecodeStationReport(Hex("50 8A C3 F6"), report));
  EXPECT_EQ(report.kind, 0x50);
  EXPECT_EQ(report.channel, 5);
  EXPECT_EQ(report.station, 3);
  // 0xF6 read as a signed byte is -10; in the next case 0xBF gives station -1.
  EXPECT_EQ(report.extra, -10);
  ASSERT_TRUE(DecodeStationReport(Hex("50 8A BF 00"), report));
  EXPECT_EQ(report.station, -1);
  EXPECT_FALSE(DecodeStationReport(Hex("50 8A"), report));
}

}  // namespace
}  // namespace dorvik
