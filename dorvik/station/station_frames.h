#pragma once
// Byte sequences on the line to a second-generation base station. Framed
// transmissions start with the preamble 00 00 00; three zeros always start a
// new frame, even in the middle of one. Frames carry no checksum.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dorvik {

inline constexpr uint8_t kLeadBase = 0xC0;
inline constexpr uint8_t kTypePoll = 0x01;
inline constexpr uint8_t kTypeData = 0x02;
inline constexpr uint8_t kTypeStationQuery = 0x03;
inline constexpr uint8_t kTypeQueryBegin = 0x04;
inline constexpr uint8_t kTypeQueryEnd = 0x05;
inline constexpr uint8_t kAddressForDorvik = 0xFF;
inline constexpr size_t kMessageChunk = 54;
inline constexpr size_t kRecordChunk = 41;
inline constexpr size_t kRecordPrefix = 13;
inline constexpr size_t kHeaderBytes = 7;  // address, packet, flag, code
inline constexpr int kPacketPauseMs = 150;
inline constexpr int kPacketHoldOffMs = 160;
inline constexpr int kQueryPauseMs = 20;

// Splits `text` into chunks of at most `size` bytes; a chunk that would end
// on the first byte of a double-byte character is one byte shorter. An empty
// text gives one empty chunk.
std::vector<std::string> SplitChunks(std::string_view text, size_t size);

// One data packet: 00 00 00 lead 02 length address packet flag code content.
std::string DataFrame(uint8_t lead, uint8_t address, uint8_t packet, bool more, std::string_view code,
                      std::string_view content);
// Every packet of a message (all carrying the same lead byte).
std::vector<std::string> MessageFrames(uint8_t lead, uint8_t address, std::string_view code, std::string_view text);
// The direct poll form that stands for a "DM  " message: one 00 00 00 01 T
// per chunk the message would have.
std::vector<std::string> DirectPollFrames(uint8_t address, std::string_view text);
// A menu-data record line as frames: the code is characters 9 to 12, every
// packet repeats the 13-byte prefix; a line of 12 characters or fewer gives
// no frame.
std::vector<std::string> RecordFrames(uint8_t address, int recordNumber, std::string_view line);

std::string PollFrame(uint8_t terminal);
std::string QueryBeginFrame();
std::string StationQueryFrame(int station);
std::string QueryEndFrame();

std::string ConfigModeCommand();      // FF 23 DC 55 AA
std::string ConfigModeAcknowledge();  // FF AA 55 32 CD
// 03 50 (80 + ((2 * channel) AND 1E)) ((number + C0) AND FF)
std::string DataStationRecord(int channel, int number);

struct StationReport {
  uint8_t kind = 0;  // 0x50: data station
  int channel = 0;
  int station = 0;  // may be negative for bytes below 0xC0
  int8_t extra = 0;
};
// Decodes the four content bytes of a DQPZ report; false when shorter.
bool DecodeStationReport(std::string_view content, StationReport& report);

std::string Code4(std::string_view code);

}  // namespace dorvik
