/*
 * Builds the byte sequences sent to the base station and decodes its station reports. SplitChunks
 * cuts text into chunks without splitting a double-byte character. DataFrame turns each chunk into
 * a frame of preamble, lead, type, length, address, packet number, more-flag, four-byte code and
 * content.
 */
#include "dorvik/station/station_frames.h"

#include <cstdio>

namespace dorvik {

namespace {
char C(int value) { return static_cast<char>(static_cast<uint8_t>(value)); }
uint8_t B(char c) { return static_cast<uint8_t>(c); }
const std::string kPreamble(3, '\0');

// True when byte `index` of `text` opens a double-byte character, counting
// characters from the start of the text.
bool OpensCharacter(std::string_view text, size_t index) {
  size_t at = 0;
  while (at < index) at += B(text[at]) > 0x80 ? 2 : 1;
  return at == index && B(text[index]) > 0x80;
}
}  // namespace

// Truncates or pads with spaces to exactly four bytes: "DM" becomes "DM  ".
std::string Code4(std::string_view code) {
  std::string four(code.substr(0, 4));
  four.resize(4, ' ');
  return four;
}

std::vector<std::string> SplitChunks(std::string_view text, size_t size) {
  std::vector<std::string> chunks;
  size_t position = 0;
  // The do-while gives one empty chunk for empty text. The test is strict, so a text of exactly
  // `size` bytes takes the else branch whole. Example with size 54 and a 60-byte text whose byte
  // 53 opens a character: the first chunk takes 53 bytes, the second the last 7.
  do {
    size_t take;
    if (position + size < text.size()) {
      take = size;
      if (OpensCharacter(text, position + size - 1)) --take;
    } else {
      take = text.size() - position;
    }
    chunks.emplace_back(text.substr(position, take));
    position += take;
  } while (position < text.size());
  return chunks;
}

std::string DataFrame(uint8_t lead, uint8_t address, uint8_t packet, bool more, std::string_view code,
                      std::string_view content) {
  std::string frame = kPreamble;
  frame += C(lead);
  frame += C(kTypeData);
  // The length counts the seven header bytes plus the content, stored in one byte: a 54-byte chunk
  // gives 61.
  frame += C(static_cast<int>(kHeaderBytes + content.size()));
  frame += C(address);
  frame += C(packet);
  frame += C(more ? 1 : 0);
  frame += Code4(code);
  frame += content;
  return frame;
}

std::vector<std::string> MessageFrames(uint8_t lead, uint8_t address, std::string_view code, std::string_view text) {
  std::vector<std::string> chunks = SplitChunks(text, kMessageChunk);
  std::vector<std::string> frames;
  for (size_t i = 0; i < chunks.size(); ++i) {
    // Packets are numbered from 1, and the more flag is set on all but the last.
    frames.push_back(DataFrame(lead, address, static_cast<uint8_t>(i + 1), i + 1 < chunks.size(), code, chunks[i]));
  }
  return frames;
}

std::vector<std::string> DirectPollFrames(uint8_t address, std::string_view text) {
  std::vector<std::string> frames;
  // Only the chunk count of the text matters; each frame is the preamble, 01 and the address, with
  // no lead byte.
  for (size_t i = 0; i < SplitChunks(text, kMessageChunk).size(); ++i) frames.push_back(kPreamble + C(1) + C(address));
  return frames;
}

std::vector<std::string> RecordFrames(uint8_t address, int recordNumber, std::string_view line) {
  std::vector<std::string> frames;
  if (line.size() <= 12) return frames;
  char number[16];
  // The prefix is a five-digit, zero-padded record number modulo 100000 (123456 gives 23456)
  // followed by the line's first 8 bytes, 13 bytes in all. Bytes 8 to 11 are the code, and the
  // rest is split into 41-byte chunks.
  std::snprintf(number, sizeof number, "%05d", recordNumber % 100000);
  std::string prefix = std::string(number) + std::string(line.substr(0, 8));
  std::string_view code = line.substr(8, 4);
  std::vector<std::string> chunks = SplitChunks(line.substr(12), kRecordChunk);
  for (size_t i = 0; i < chunks.size(); ++i) {
    std::string frame = DataFrame(kLeadBase, address, static_cast<uint8_t>(i + 1), i + 1 < chunks.size(), code,
                                  prefix + chunks[i]);
    frames.push_back(frame);
  }
  return frames;
}

std::string PollFrame(uint8_t terminal) { return kPreamble + C(kLeadBase) + C(kTypePoll) + C(terminal); }
std::string QueryBeginFrame() { return kPreamble + C(kLeadBase) + C(kTypeQueryBegin); }
std::string StationQueryFrame(int station) { return kPreamble + C(kLeadBase + station) + C(kTypeStationQuery); }
std::string QueryEndFrame() { return kPreamble + C(kLeadBase) + C(kTypeQueryEnd); }

std::string ConfigModeCommand() { return "\xFF\x23\xDC\x55\xAA"; }
std::string ConfigModeAcknowledge() { return "\xFF\xAA\x55\x32\xCD"; }

std::string DataStationRecord(int channel, int number) {
  std::string record;
  record += C(0x03);
  record += C(0x50);
  // The channel is doubled and masked to bits 1 to 4, so channels 0 to 15 fit; channel 3 gives
  // 0x86. DecodeStationReport reverses this.
  record += C(0x80 + ((2 * channel) & 0x1E));
  record += C((number + kLeadBase) & 0xFF);
  return record;
}

bool DecodeStationReport(std::string_view content, StationReport& report) {
  if (content.size() < 4) return false;
  report.kind = B(content[0]);
  report.channel = (B(content[1]) & 0x1E) / 2;
  // kLeadBase is taken off the byte, so 0xC5 gives 5; byte 3 is read as signed.
  report.station = static_cast<int>(B(content[2])) - kLeadBase;
  report.extra = static_cast<int8_t>(B(content[3]));
  return true;
}

}  // namespace dorvik
