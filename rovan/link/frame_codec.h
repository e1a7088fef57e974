#pragma once
// Byte layout of the first-generation radio frames: every frame is
//   00 T ~T [C ~C [L data K]] FF
// where the receiver starts a frame at any 00 and ends it at the first FF, so
// no byte between them may be 00 or FF.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace rovan {

constexpr uint8_t kAllTerminals = 0xFE;
constexpr uint8_t kNoType = 255;  // the empty reply carries no type
constexpr uint8_t kTestType = 0x55;
constexpr uint8_t kTimeType = 5;
// Counts, indexes and lengths travel in one byte that may not be 0xFF (the
// terminator), so 254 is the most any of them can say.
constexpr int kMaxPacketsPerAnswer = 254;
constexpr size_t kMaxDataLength = 254;
constexpr size_t kHotelNameWidth = 20;

// Link-control commands written to a terminal.
enum Command : uint8_t {
  kPoll = 0,
  kAckPacket = 1,        // the last packet arrived intact, send the next
  kRepeatPacket = 2,     // send your last packet again
  kOfferMessages = 3,    // in place of a poll: messages are waiting
  kEndDownload = 4,
  kDownloadNotice = 35,
};

inline uint8_t Byte(char c) { return static_cast<uint8_t>(c); }
inline char Char(int b) { return static_cast<char>(static_cast<uint8_t>(b)); }

// ((sum of the bytes) mod 128) + 1: never 0x00 and never 0xFF.
uint8_t Checksum(std::string_view data);

// The poll for command 0, the command frame otherwise.
std::string CommandFrame(uint8_t terminal, uint8_t command);
// One piece (at most 50 bytes) of an answer: type, packet count and index.
std::string PacketFrame(uint8_t terminal, uint8_t type, int count, int index, std::string_view piece);
// The reply to a request of type 5: 13 date digits and the hotel name centred
// in 20 bytes. A longer name is cut to 20 bytes without splitting a
// double-byte character, so the frame always carries exactly 35 data bytes.
std::string TimeFrame(uint8_t terminal, std::string_view hotelName, const std::tm& localTime);
// The 61-byte link-test frame with sequence number S (1 to 254).
std::string TestFrame(uint8_t terminal, uint8_t sequence);
// One line of a menu-data table broadcast to all terminals; `line` is cut
// (never inside a double-byte character) or blank-padded to `width`, and a
// 00 or FF byte in it is sent as a blank.
std::string RecordFrame(int table, int recordCount, int recordNumber, std::string_view line, size_t width);
// Inserts the length byte after byte 5 and appends the checksum and 0xFF.
// Data longer than 254 bytes is cut to 254 so the length byte stays true.
std::string FinishFrame(std::string prepared);

// A record counter n sent as (n mod 200) + 1, (n div 200) + 1.
std::string EncodeCounter(int n);

// `text` cut to at most `width` bytes, never ending inside a double-byte
// code page 936 character.
std::string CutCp936(std::string_view text, size_t width);

struct ParsedFrame {
  bool accepted = false;
  uint8_t type = kNoType;
  // Command-only frame: the single byte 0xFF. Data frame: N, I and the data.
  std::string payload;
};

// Checks a frame received from `terminal`.
ParsedFrame ParseFrame(uint8_t terminal, std::string_view frame);

// Checks the long reply to the test frame with sequence number `sequence`.
bool ValidateTestEcho(uint8_t terminal, std::string_view reply, uint8_t sequence);

// The sequence number of test frames: one counter per run of the link
// thread, 1 to 254 and round again.
class TestSequence {
 public:
  void Reset() { value_ = 0; }
  uint8_t Next() {
    value_ = static_cast<uint8_t>(value_ % 254 + 1);
    return value_;
  }
  uint8_t Current() const { return value_; }

 private:
  uint8_t value_ = 0;
};

}  // namespace rovan
