// Fuzz target: a line capture as capture-text and the simulators' replay
// read it: the pcapng reader, the frame splitter of both generations and
// the text of each frame. The input also goes straight to the splitter as
// one line's bytes, so frames reach the decoder without a valid file round
// them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/capture/line_frames.h"
#include "tools/capture/pcapng_reader.h"

namespace {
void Describe(const std::vector<tools::capture::CapturedChunk>& chunks) {
  for (const auto& frame : tools::capture::SplitFrames(chunks)) {
    tools::capture::DescribeFrame(frame);
    tools::capture::ComparableBytes(frame);
    tools::capture::PolledTerminal(frame);
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  Describe(tools::capture::ParseCapture(bytes, "fuzz").chunks);
  if (size == 0) return 0;
  // First byte: link type and direction; each further 0x0A ends a chunk.
  using tools::capture::ChunkDirection;
  uint16_t linkType = data[0] & 1 ? tools::capture::kSecondGeneration : tools::capture::kFirstGeneration;
  ChunkDirection direction = data[0] & 2 ? ChunkDirection::Sent : ChunkDirection::Received;
  std::vector<tools::capture::CapturedChunk> chunks(1);
  for (size_t i = 1; i < size; ++i) {
    chunks.back().bytes.push_back(static_cast<char>(data[i]));
    if (data[i] == 0x0A) chunks.emplace_back();
  }
  for (auto& chunk : chunks) {
    chunk.line = "Com1";
    chunk.linkType = linkType;
    chunk.direction = direction;
  }
  Describe(chunks);
  return 0;
}
