/*
 * Feeds received bytes one at a time into a frame buffer: a 0x00 restarts it, and 0xFF reports a
 * finished frame, which the caller reads from the buffer. An empty buffer means no frame has
 * started, so the byte is dropped.
 */
#include "rovan/link/frame_gatherer.h"

namespace rovan {

Gathered GatherByte(std::string& buffer, uint8_t byte) {
  if (byte == 0x00) {
    buffer.assign(1, '\0');
    return Gathered::Nothing;
  }
  // The size is tested before appending, so a buffer of 201 bytes rejects the next non-zero byte.
  if (buffer.size() > 200) return Gathered::Overflow;
  if (buffer.empty()) return Gathered::Nothing;
  buffer.push_back(static_cast<char>(byte));
  return byte == 0xFF ? Gathered::Frame : Gathered::Nothing;
}

}  // namespace rovan
