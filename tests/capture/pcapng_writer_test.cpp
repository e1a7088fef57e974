// The pcapng writer against Wireshark's own reader (tshark, capinfos): the
// blocks as written, a capture session's lines and rotation, and the note a
// full queue leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/capture/capture_files.h"
#include "platform/capture/capture_session.h"
#include "platform/capture/link_types.h"
#include "platform/capture/pcapng_blocks.h"
#include "tests/capture/shell_output.h"
#include "tests/support/temp_folder.h"
#include "tools/capture/pcapng_reader.h"

namespace platform::capture {
namespace {

using capture_test::HaveTshark;
using capture_test::Shell;

// One packet to write and what tshark should print for it; the first six fields are passed to
// EnhancedPacketBlock in this order.
struct BlockCase {
  uint32_t interfaceId;
  int64_t micros;
  Direction direction;
  std::string data;
  // Non-zero only for a note, which carries no bytes and reports chunks that were lost.
  uint64_t dropCount;
  std::string comment;
  // What tshark shows: interface name, direction flag, length, drop count, comment.
  std::string shown;
};

// Writes a section header, two interface blocks and seven packets, then compares tshark's fields
// for each packet, one output line per case.
TEST(PcapngBlocks, TsharkReadsEveryBlockAsWritten) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark and capinfos are not installed (scripts/install-deps.sh)";
  testing_support::TempFolder folder;
  std::string path = folder.Path() + "/blocks.pcapng";
  // In `shown`, Sent appears as flag 0x00000002 and Received as 0x00000001, while Direction::None
  // leaves the direction field empty.
  const std::vector<BlockCase> cases = {
      {0, 1700000000000001, Direction::Sent, std::string("\x00\x01\xFE\xFF", 4), 0, "", "Com1\t0x00000002\t4\t\t"},
      {1, 1700000000000002, Direction::Received, "a", 0, "", "COM3\t0x00000001\t1\t\t"},
      // Lengths that need 1, 2 and 3 bytes of padding.
      {0, 1700000000500000, Direction::Received, "abc", 0, "", "Com1\t0x00000001\t3\t\t"},
      {0, 1700000000500001, Direction::Sent, "abcdef", 0, "", "Com1\t0x00000002\t6\t\t"},
      {1, 1700000001000000, Direction::Sent, std::string(1024, 'x'), 0, "", "COM3\t0x00000002\t1024\t\t"},
      // A note: no bytes, no direction, a drop count and a comment of odd length.
      {1, 1700000002000000, Direction::None, "", 7, "7 chunks lost", "COM3\t\t0\t7\t7 chunks lost"},
      {0, 1700000003000000, Direction::Sent, "z", 0, "with a comment", "Com1\t0x00000002\t1\t\twith a comment"},
  };
  {
    std::ofstream out(path, std::ios::binary);
    out << SectionHeaderBlock("blocks test");
    // Interface ids follow the order of the InterfaceBlock calls, so Com1 is 0 and COM3 is 1; the
    // interfaceId values in `cases` depend on this order.
    out << InterfaceBlock(kRovanLinkType, "Com1", "first line");
    out << InterfaceBlock(kDorvikLinkType, "COM3", "");
    for (const auto& c : cases) {
      out << EnhancedPacketBlock({c.interfaceId, c.micros, c.direction, c.data, c.dropCount, c.comment});
    }
  }
  // With occurrence=f each field prints only its first value, and an absent field prints as an
  // empty column between tabs.
  auto fields = Shell("tshark -r " + path +
                      " -T fields -E occurrence=f -e frame.interface_name -e frame.packet_flags_direction"
                      " -e frame.len -e frame.drop_count -e frame.comment 2>/dev/null");
  ASSERT_EQ(fields.status, 0);
  std::string expected;
  for (const auto& c : cases) expected += c.shown + "\n";
  EXPECT_EQ(fields.out, expected);
  // Microsecond timestamps must survive the round trip: 1700000000000001 µs is printed as
  // 1700000000.000001000 s. Only the first two packets are checked.
  auto times = Shell("tshark -r " + path + " -T fields -e frame.time_epoch 2>/dev/null | head -2");
  EXPECT_EQ(times.out, "1700000000.000001000\n1700000000.000002000\n");
  // The test expects capinfos to show the two link types as user types 0 and 1, and to show the
  // second interface's name.
  auto info = Shell("capinfos -c -I " + path + " 2>/dev/null");
  EXPECT_NE(info.out.find("Number of packets:   7"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("USER 0"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("USER 1"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Name = COM3"), std::string::npos) << info.out;
}

// The size limit, kept-file count and queue size are small enough for a test to reach; queueSlots
// defaults to 1024.
CaptureSettings SmallSettings(const std::string& first, uint64_t limit, int kept, size_t slots = 1024) {
  CaptureSettings settings;
  settings.firstFile = first;
  settings.fileLimitBytes = limit;
  settings.filesKept = kept;
  settings.queueSlots = slots;
  settings.application = "test";
  return settings;
}

// 300 short chunks against a 4000-byte limit with three files kept should force several rotations.
TEST(CaptureSession, RotatesIntoNumberedFilesEachReadableWithItsLines) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  testing_support::TempFolder folder;
  std::string first = folder.Path() + "/line.pcapng";
  std::string error;
  auto session = CaptureSession::Start(SmallSettings(first, 4000, 3), nullptr, error);
  ASSERT_TRUE(session) << error;
  auto com1 = session->Tap("Com1", kRovanLinkType, "");
  auto com2 = session->Tap("Com2", kRovanLinkType, "");
  // The same line opened again keeps its interface.
  auto com1Again = session->Tap("Com1", kRovanLinkType, "");
  for (int i = 0; i < 300; ++i) {
    std::string chunk = "chunk-" + std::to_string(i);
    (i % 3 == 0 ? *com1 : i % 3 == 1 ? *com2 : *com1Again).Sent(chunk);
    // A pause every 50 chunks lets the writer drain the queue, so Totals().dropped is expected to
    // stay 0.
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(15));  // room for the writer
  }
  // Close comes before Totals so that every queued chunk has been written and counted.
  session->Close();
  EXPECT_EQ(session->Totals().chunks, 300u);
  EXPECT_EQ(session->Totals().dropped, 0u);

  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) names.insert(entry.path().filename());
  // Rotation removes the oldest files, which includes the unnumbered first file.
  ASSERT_EQ(names.size(), 3u) << "only the newest three files stay";
  EXPECT_EQ(names.count("line.pcapng"), 0u) << "the oldest went first";
  // Names are zero-padded to four digits, so the set's lexical order matches numeric order and
  // rbegin is the newest file.
  std::string newest = *names.rbegin();
  EXPECT_TRUE(newest.starts_with("line-00") && newest.ends_with(".pcapng")) << newest;
  for (const auto& name : names) {
    EXPECT_LE(std::filesystem::file_size(folder.Path() + "/" + name), 4000u) << name;
    auto read = Shell("tshark -r " + folder.Path() + "/" + name + " -T fields -e frame.interface_name 2>/dev/null");
    EXPECT_EQ(read.status, 0) << name;
    std::set<std::string> lines;
    for (size_t at = 0, end; (end = read.out.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.insert(read.out.substr(at, end - at));
    }
    EXPECT_EQ(lines, (std::set<std::string>{"Com1", "Com2"})) << name << ": every file names its lines";
  }
  // Nothing lost between the files: the last chunk is in the newest one.
  auto last = tools::capture::ReadCaptureFile(folder.Path() + "/" + newest);
  ASSERT_TRUE(last.error.empty()) << last.error;
  ASSERT_FALSE(last.chunks.empty());
  // Chunk 299 went to com1Again, which shares Com1's interface, so the line name reads "Com1".
  EXPECT_EQ(last.chunks.back().bytes, "chunk-299");
  EXPECT_EQ(last.chunks.back().line, "Com1");
}

TEST(CaptureSession, AFullQueueDropsAtOnceAndTheFileSaysHowMany) {
  testing_support::TempFolder folder;
  std::string first = folder.Path() + "/full.pcapng";
  std::string error;
  // With only two queue slots, a tight loop fills the queue before the writer drains it.
  auto session = CaptureSession::Start(SmallSettings(first, 0, 1, 2), nullptr, error);
  ASSERT_TRUE(session) << error;
  auto tap = session->Tap("COM3", kDorvikLinkType, "");
  // A burst far faster than the writer wakes: most of it cannot be queued.
  for (int i = 0; i < 5000; ++i) tap->Received("0123456789");
  session->Close();
  CaptureTotals totals = session->Totals();
  EXPECT_GT(totals.dropped, 0u);
  // Each Received call is either recorded or dropped; none may vanish uncounted.
  EXPECT_EQ(totals.chunks + totals.dropped, 5000u);

  auto file = tools::capture::ReadCaptureFile(first);
  ASSERT_TRUE(file.error.empty()) << file.error;
  uint64_t noted = 0, recorded = 0;
  for (const auto& chunk : file.chunks) {
    // A note is a chunk with no bytes, a dropCount and a comment; the notes' dropCount values must
    // add up to the session's drop total.
    if (chunk.bytes.empty()) {
      noted += chunk.dropCount;
      EXPECT_NE(chunk.comment.find("were not recorded"), std::string::npos) << chunk.comment;
    } else {
      ++recorded;
    }
  }
  EXPECT_EQ(noted, totals.dropped) << "every dropped chunk is noted in the file";
  EXPECT_EQ(recorded, totals.chunks);
}

TEST(CaptureFiles, RotatedNamesKeepTheExtension) {
  // The number goes in four digits before the extension, and ".pcapng" is appended when the name
  // lacks it; a bare ".pcapng" is treated as the stem.
  EXPECT_EQ(RotatedName("/x/line.pcapng", 1), "/x/line-0001.pcapng");
  EXPECT_EQ(RotatedName("/x/line", 12), "/x/line-0012.pcapng");
  EXPECT_EQ(RotatedName(".pcapng", 2), ".pcapng-0002.pcapng");
}

}  // namespace
}  // namespace platform::capture
