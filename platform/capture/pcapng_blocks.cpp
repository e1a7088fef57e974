/*
 * Encodes pcapng blocks as byte strings in little-endian order whatever the host. Small helpers
 * append fixed-width fields and options, each option padded to four bytes. Block frames a finished
 * body with its type and with the total length before and after it, so a reader can walk blocks in
 * either direction.
 */
#include "platform/capture/pcapng_blocks.h"

namespace platform::capture {

namespace {
constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kInterfaceDescription = 0x00000001;
constexpr uint32_t kEnhancedPacket = 0x00000006;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;

constexpr uint16_t kOptEnd = 0;
constexpr uint16_t kOptComment = 1;
constexpr uint16_t kShbUserAppl = 4;
constexpr uint16_t kIfName = 2;
constexpr uint16_t kIfDescription = 3;
constexpr uint16_t kIfTsResol = 9;
constexpr uint16_t kEpbFlags = 2;
constexpr uint16_t kEpbDropCount = 4;
constexpr uint32_t kFlagInbound = 1;
constexpr uint32_t kFlagOutbound = 2;

void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void Put64(std::string& out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v));
  Put32(out, static_cast<uint32_t>(v >> 32));
}
void Pad(std::string& out) {
  while (out.size() % 4 != 0) out.push_back('\0');
}
void Option(std::string& out, uint16_t code, std::string_view value) {
  Put16(out, code);
  // The length field holds the unpadded size; the padding follows the value.
  Put16(out, static_cast<uint16_t>(value.size()));
  out.append(value);
  Pad(out);
}
void OptionEnd(std::string& out) {
  Put16(out, kOptEnd);
  Put16(out, 0);
}
// Wraps a body into type, total length, body, total length.
std::string Block(uint32_t type, const std::string& body) {
  std::string out;
  // 12 covers type, leading length and trailing length; a 20-byte body gives a total of 32. Bodies
  // are kept multiples of four by the padding.
  uint32_t total = static_cast<uint32_t>(body.size() + 12);
  out.reserve(total);
  Put32(out, type);
  Put32(out, total);
  out.append(body);
  Put32(out, total);
  return out;
}
// An option value may not exceed 65535 bytes; longer text is cut.
std::string_view Limited(std::string_view text) { return text.substr(0, 0xFFFF); }
}  // namespace

std::string SectionHeaderBlock(std::string_view application) {
  std::string body;
  Put32(body, kByteOrderMagic);
  // Major version 1, minor version 0.
  Put16(body, 1);
  Put16(body, 0);
  Put64(body, ~uint64_t{0});  // section length not given
  // Without an application name the header carries no options at all, not even the end marker.
  if (!application.empty()) {
    Option(body, kShbUserAppl, Limited(application));
    OptionEnd(body);
  }
  return Block(kSectionHeader, body);
}

std::string InterfaceBlock(uint16_t linkType, std::string_view name, std::string_view description) {
  std::string body;
  Put16(body, linkType);
  Put16(body, 0);
  Put32(body, 0);  // no snap length: every byte is kept
  Option(body, kIfName, Limited(name));
  if (!description.empty()) Option(body, kIfDescription, Limited(description));
  // if_tsresol 6 means 10^-6 seconds, so timestamps are microseconds.
  Option(body, kIfTsResol, std::string_view("\x06", 1));
  OptionEnd(body);
  return Block(kInterfaceDescription, body);
}

std::string EnhancedPacketBlock(const PacketBlock& packet) {
  std::string body;
  body.reserve(packet.data.size() + 64 + packet.comment.size());
  uint64_t micros = static_cast<uint64_t>(packet.unixMicros);
  Put32(body, packet.interfaceId);
  // The 64-bit timestamp is written high word first, then low word.
  Put32(body, static_cast<uint32_t>(micros >> 32));
  Put32(body, static_cast<uint32_t>(micros));
  // Captured and original lengths are equal, since nothing is cut.
  Put32(body, static_cast<uint32_t>(packet.data.size()));
  Put32(body, static_cast<uint32_t>(packet.data.size()));
  body.append(packet.data);
  Pad(body);
  if (packet.direction != Direction::None) {
    std::string flags;
    // Sent is written as outbound, Received as inbound.
    Put32(flags, packet.direction == Direction::Sent ? kFlagOutbound : kFlagInbound);
    Option(body, kEpbFlags, flags);
  }
  if (packet.dropCount != 0) {
    std::string count;
    Put64(count, packet.dropCount);
    Option(body, kEpbDropCount, count);
  }
  if (!packet.comment.empty()) Option(body, kOptComment, Limited(packet.comment));
  OptionEnd(body);
  return Block(kEnhancedPacket, body);
}

}  // namespace platform::capture
