// Fuzz target: bytes from a first-generation line, through the frame
// gathering and the frame check.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rovan/link/frame_codec.h"
#include "rovan/link/frame_gatherer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t terminal = data[0];
  std::string buffer;
  for (size_t i = 1; i < size; ++i) {
    if (rovan::GatherByte(buffer, data[i]) != rovan::Gathered::Nothing) {
      rovan::ParseFrame(terminal, buffer);
      rovan::ValidateTestEcho(terminal, buffer, terminal);
      buffer.clear();
    }
  }
  return 0;
}
