#pragma once
// Gathering received bytes into a frame: a 0x00 starts a frame, the first
// 0xFF ends it; bytes outside a frame are dropped.
#include <cstdint>
#include <string>

namespace rovan {

enum class Gathered { Nothing, Frame, Overflow };

// Frames of up to 201 bytes are accepted; a further byte other than 0x00
// after 201 gives up the frame (Overflow, the buffer is left as it is).
Gathered GatherByte(std::string& buffer, uint8_t byte);

}  // namespace rovan
