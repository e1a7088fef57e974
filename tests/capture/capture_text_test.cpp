// capture-text on a capture whose frames a line damaged: every intact frame
// is printed, each damaged one is printed and marked, the tool ends normally,
// and the Wireshark dissector flags the same frames without a script error.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/capture/link_types.h"
#include "platform/capture/pcapng_blocks.h"
#include "tests/capture/shell_output.h"
#include "tests/support/temp_folder.h"
#include "tools/common/frame_text.h"

namespace platform::capture {
namespace {

using capture_test::HaveTshark;
using capture_test::Shell;

// A first-generation frame; `payload` runs from the packet count on.
std::string Frame(uint8_t terminal, uint8_t type, const std::string& payload) {
  std::string f{'\0', static_cast<char>(terminal), static_cast<char>(255 - terminal), static_cast<char>(type),
                static_cast<char>(255 - type), static_cast<char>(payload.size())};
  int sum = 0;
  for (unsigned char b : payload) sum += b;
  return f + payload + static_cast<char>(sum % 128 + 1) + '\xFF';
}

struct Damage {
  const char* what;
  Direction direction;
  std::string bytes;
  const char* mark;  // what capture-text says of it
  bool shownWithNext = false;  // known to be damaged only when the next frame begins
};

std::vector<Damage> Damages() {
  using tools::ParseHex;
  std::string badChecksum = Frame(5, 18, "\x01\x01" "AB");
  badChecksum[badChecksum.size() - 2] ^= 0x10;
  return {
      {"a download record whose length byte is 1", Direction::Sent, ParseHex("00 FE 01 02 FD 01 05 07 FF"),
       "BAD length 1"},
      {"a download record shorter than its record counters", Direction::Sent, Frame(0xFE, 2, "\x01\x01\x01"),
       "BAD length 3"},
      {"a request whose length byte is 1", Direction::Received, ParseHex("00 05 FA 12 ED 01 03 04 FF"),
       "BAD length 1"},
      {"a test frame whose length byte is 1", Direction::Sent, ParseHex("00 05 FA 55 AA 01 07 08 FF"), "BAD length 1"},
      {"a length byte larger than the frame", Direction::Received, ParseHex("00 05 FA 12 ED 09 01 01 41 43 FF"),
       "BAD length 9"},
      {"a frame too short to hold its length byte", Direction::Received, ParseHex("00 05 FA 12 FF"), "short frame"},
      {"a frame of seven bytes", Direction::Sent, ParseHex("00 05 FA 12 ED 05 FF"), "short frame"},
      {"a wrong checksum", Direction::Received, badChecksum, "BAD checksum"},
      {"a wrong address check", Direction::Received, ParseHex("00 05 05 FF"), "BAD address check"},
      {"a frame cut by the next one", Direction::Sent, ParseHex("00 01 FE 12 ED 04"), "[cut short]", true},
      {"bytes outside any frame", Direction::Received, ParseHex("41 42"), "stray bytes"},
  };
}

class CaptureText : public ::testing::Test {
 protected:
  // Packets in order: an intact answer, then each damage followed by an
  // intact answer; the last packet of the file is an intact answer.
  void WriteCapture() {
    std::ofstream out(path, std::ios::binary);
    out << SectionHeaderBlock("capture-text test") << InterfaceBlock(kRovanLinkType, "Com1", "");
    int64_t micros = 1700000000000000;
    auto answer = [&](int number) {
      std::string text = "ok" + std::to_string(number);
      out << EnhancedPacketBlock({0, micros++, Direction::Sent, Frame(1, 18, "\x01\x01" + text), 0, ""});
      expected.push_back("Com1 -> answer T1 type 18 packet 1/1 len " + std::to_string(text.size() + 2) +
                         " checksum ok \"" + text + "\"");
    };
    answer(0);
    int number = 1;
    for (const Damage& damage : Damages()) {
      out << EnhancedPacketBlock({0, micros++, damage.direction, damage.bytes, 0, ""});
      std::string arrow = damage.direction == Direction::Sent ? "->" : "<-";
      expected.push_back("Com1 " + arrow + " ");
      marks.push_back({expected.size() - 1, damage.mark, damage.what});
      answer(number++);
    }
    out << EnhancedPacketBlock({0, micros++, Direction::Sent, Frame(1, 18, std::string("\x01\x01" "end")), 0, ""});
  }

  struct Mark {
    size_t line;
    std::string mark;
    std::string what;
  };

  testing_support::TempFolder folder;
  std::string path = folder.Path() + "/damaged.pcapng";
  std::vector<std::string> expected;  // the start of each printed line after the time
  std::vector<Mark> marks;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

// "2023-11-14 22:13:20.000001 Com1 -> ..." without the date and time.
std::string AfterTime(const std::string& line) {
  size_t space = line.find(' ', line.find(' ') + 1);
  return space == std::string::npos ? line : line.substr(space + 1);
}

TEST_F(CaptureText, PrintsEveryIntactFrameAndMarksEachDamagedOne) {
  WriteCapture();
  auto printed = Shell(std::string(CAPTURE_TEXT_BINARY) + " " + path + " 2>&1");
  ASSERT_EQ(printed.status, 0) << printed.out;
  auto lines = Lines(printed.out);
  ASSERT_EQ(lines.size(), expected.size() + 1) << printed.out;  // + the last answer
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(AfterTime(lines[i]).starts_with(expected[i])) << "line " << i << ": " << lines[i];
  }
  for (const Mark& mark : marks) {
    EXPECT_NE(lines[mark.line].find(mark.mark), std::string::npos) << mark.what << ": " << lines[mark.line];
  }
  for (size_t i = 0; i < expected.size(); i += 2) {
    EXPECT_EQ(lines[i].find("BAD"), std::string::npos) << "an intact frame marked: " << lines[i];
  }
  EXPECT_EQ(Shell(std::string(CAPTURE_TEXT_BINARY) + " --hex " + path + " >/dev/null 2>&1").status, 0);
}

TEST_F(CaptureText, AFileEndingInsideABlockKeepsTheFramesBeforeIt) {
  WriteCapture();
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 7);
  auto printed = Shell(std::string(CAPTURE_TEXT_BINARY) + " " + path + " 2>/dev/null");
  EXPECT_EQ(printed.status, 1) << "said, not aborted";
  auto lines = Lines(printed.out);
  ASSERT_EQ(lines.size(), expected.size()) << printed.out;
  EXPECT_TRUE(AfterTime(lines.back()).starts_with(expected.back())) << lines.back();
  auto said = Shell(std::string(CAPTURE_TEXT_BINARY) + " " + path + " 2>&1 >/dev/null");
  EXPECT_NE(said.out.find("ends inside a block"), std::string::npos) << said.out;
}

// A device or pipe that never ends: the tool answers after the first bytes
// that cannot be a capture rather than reading on until memory runs out.
TEST_F(CaptureText, AnInputThatNeverEndsIsToldApartWithoutReadingItAll) {
  WriteCapture();
  const std::string tool = "timeout 20 " + std::string(CAPTURE_TEXT_BINARY);
  auto zeros = Shell(tool + " /dev/zero 2>&1");
  EXPECT_EQ(zeros.status, 1) << "124 is the time-out: " << zeros.out;
  EXPECT_NE(zeros.out.find("/dev/zero: not a pcapng file"), std::string::npos) << zeros.out;

  // A whole capture, then zeros without end through a pipe: its frames are
  // printed and the zeros named as a damaged block.
  const std::string fifo = folder.Path() + "/endless";
  auto printed = Shell("mkfifo " + fifo + " && { (cat " + path + " /dev/zero > " + fifo + " 2>/dev/null &) ; " + tool +
                       " " + fifo + " 2>/dev/null; }");
  EXPECT_EQ(printed.status, 1) << "124 is the time-out";
  auto lines = Lines(printed.out);
  ASSERT_EQ(lines.size(), expected.size() + 1) << printed.out;
  EXPECT_TRUE(AfterTime(lines[expected.size() - 1]).starts_with(expected.back())) << lines[expected.size() - 1];
}

TEST_F(CaptureText, TheDissectorFlagsTheSameFramesWithoutAScriptError) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh)";
  WriteCapture();
  auto tree = Shell("tshark -X lua_script:" DISSECTOR " -r " + path + " -V 2>/dev/null");
  ASSERT_EQ(tree.status, 0);
  size_t error = tree.out.find("Lua Error");
  EXPECT_EQ(error, std::string::npos) << tree.out.substr(error == std::string::npos ? 0 : error, 200);
  auto flagged = Shell("tshark -X lua_script:" DISSECTOR " -r " + path +
                       " -Y 'rovan.length.bad || rovan.checksum.bad || rovan.check.bad || rovan.cut || rovan.stray'"
                       " -T fields -e frame.number 2>/dev/null");
  // Packet 1 is the first answer; damage i is packet 2 + 2i, or the answer
  // after it when it shows only once the next frame begins.
  std::string want;
  int i = 0;
  for (const Damage& damage : Damages()) {
    want += std::to_string(2 + 2 * i + (damage.shownWithNext ? 1 : 0)) + "\n";
    ++i;
  }
  EXPECT_EQ(flagged.out, want);
}

TEST(CaptureTextInput, WhatIsNoCaptureIsSaidAndNeverAborts) {
  testing_support::TempFolder folder;
  std::string text = folder.Path() + "/notes.txt";
  std::ofstream(text) << "0001FEFF not a capture\n";
  std::string empty = folder.Path() + "/empty.pcapng";
  std::ofstream{empty};
  struct Input {
    std::string path;
    const char* said;
  } inputs[] = {
      {folder.Path(), "cannot be read"},
      {folder.Path() + "/missing.pcapng", "cannot be read"},
      {text, "not a pcapng file"},
      {empty, "not a pcapng file"},
  };
  for (const Input& input : inputs) {
    auto run = Shell(std::string(CAPTURE_TEXT_BINARY) + " " + input.path + " 2>&1");
    EXPECT_EQ(run.status, 1) << input.path << ": " << run.out;
    EXPECT_NE(run.out.find(input.path + ": " + input.said), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace platform::capture
