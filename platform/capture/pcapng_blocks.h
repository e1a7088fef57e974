#pragma once
// The few pcapng blocks a line capture needs, encoded little-endian:
// section header, interface description, enhanced packet (with direction
// flags, an optional drop count and comment). Pure functions, so the
// encoding is tested apart from the writer thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::capture {

// None: a block that carries no bytes of the line (a note), so no flags.
enum class Direction : uint8_t { Received, Sent, None };

// Section header block; `application` goes into shb_userappl.
std::string SectionHeaderBlock(std::string_view application);

// Interface description block: microsecond timestamps, no snap length,
// the line's name in if_name and a description in if_description.
std::string InterfaceBlock(uint16_t linkType, std::string_view name, std::string_view description);

struct PacketBlock {
  uint32_t interfaceId = 0;
  int64_t unixMicros = 0;
  Direction direction = Direction::Received;
  std::string_view data;
  // When not zero: epb_dropcount, the chunks lost before this block.
  uint64_t dropCount = 0;
  std::string_view comment;  // opt_comment when not empty
};

// Enhanced packet block. Received is inbound, Sent outbound, seen from the
// program that owns the line.
std::string EnhancedPacketBlock(const PacketBlock& packet);

}  // namespace platform::capture
