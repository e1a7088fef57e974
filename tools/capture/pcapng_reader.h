#pragma once
// Reads the pcapng files our line capture writes (and any little-endian
// pcapng with enhanced packet blocks): every chunk with its line, link
// type, time and direction. Unknown blocks and options are skipped.
#include <cstdint>
#include <string>
#include <vector>

namespace tools::capture {

enum class ChunkDirection { Received, Sent, Unknown };  // seen from the program

struct CapturedChunk {
  uint32_t interfaceId = 0;
  std::string line;  // the interface's name
  uint16_t linkType = 0;
  int64_t unixMicros = 0;
  ChunkDirection direction = ChunkDirection::Unknown;
  std::string bytes;
  std::string comment;
  uint64_t dropCount = 0;
};

struct CaptureFile {
  std::vector<CapturedChunk> chunks;
  std::string error;  // empty when the whole file was read
};

CaptureFile ReadCaptureFile(const std::string& path);
// The same for a capture's bytes; `path` names it in the error.
CaptureFile ParseCapture(const std::string& bytes, const std::string& path);

}  // namespace tools::capture
