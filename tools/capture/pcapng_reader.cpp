#include "tools/capture/pcapng_reader.h"

#include <cstdint>
#include <exception>
#include <fstream>
#include <iterator>

namespace tools::capture {

namespace {
uint16_t Get16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t Get32(const std::string& b, size_t at) { return Get16(b, at) | static_cast<uint32_t>(Get16(b, at + 2)) << 16; }
uint64_t Get64(const std::string& b, size_t at) { return Get32(b, at) | static_cast<uint64_t>(Get32(b, at + 4)) << 32; }

struct Interface {
  uint16_t linkType = 0;
  std::string name;
  int64_t unitsPerSecond = 1000000;
};

// Calls `option(code, value)` for the options in [at, end).
template <class F>
void Options(const std::string& b, size_t at, size_t end, F option) {
  while (at + 4 <= end) {
    uint16_t code = Get16(b, at);
    uint16_t length = Get16(b, at + 2);
    if (code == 0 || at + 4 + length > end) return;
    option(code, b.substr(at + 4, length));
    at += 4 + ((length + 3u) & ~3u);
  }
}

int64_t ToMicros(uint64_t units, int64_t perSecond) {
  if (perSecond == 1000000) return static_cast<int64_t>(units);
  double micros = static_cast<double>(units) * 1e6 / static_cast<double>(perSecond);
  // A time stamp beyond what the microseconds can hold is shown as the latest one.
  return micros < 9.2e18 ? static_cast<int64_t>(micros) : INT64_MAX;
}
}  // namespace

CaptureFile ReadCaptureFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    CaptureFile result;
    result.error = path + ": cannot be read";
    return result;
  }
  // Read block by block as far as the blocks' lengths hold together: a
  // device or pipe that never ends (/dev/zero, `yes`) is told apart after
  // its first bytes instead of being read into memory without end.
  std::string bytes;
  size_t nextBlock = 0;
  try {
    char chunk[65536];
    while (in) {
      in.read(chunk, sizeof chunk);
      bytes.append(chunk, static_cast<size_t>(in.gcount()));
      if (bytes.size() >= 4 && Get32(bytes, 0) != 0x0A0D0D0A) break;  // no section header: not a capture
      bool damaged = false;
      while (!damaged && nextBlock + 8 <= bytes.size()) {
        uint32_t total = Get32(bytes, nextBlock + 4);
        damaged = total < 12 || total % 4 != 0;
        if (!damaged) nextBlock += total;
      }
      if (damaged) break;  // the parser names the damaged block and keeps what came before it
    }
  } catch (const std::exception& failure) {  // a folder, a failing disk
    CaptureFile result;
    result.error = path + ": cannot be read (" + failure.what() + ")";
    return result;
  }
  if (in.bad()) {
    CaptureFile result;
    result.error = path + ": cannot be read";
    return result;
  }
  return ParseCapture(bytes, path);
}

CaptureFile ParseCapture(const std::string& b, const std::string& path) {
  CaptureFile result;
  if (b.size() < 12 || Get32(b, 0) != 0x0A0D0D0A) {
    result.error = path + ": not a pcapng file (it does not start with a section header)";
    return result;
  }
  std::vector<Interface> interfaces;
  size_t at = 0;
  while (at + 12 <= b.size()) {
    uint32_t type = Get32(b, at);
    uint32_t total = Get32(b, at + 4);
    if (total < 12 || total % 4 != 0) {
      result.error = path + ": damaged block at offset " + std::to_string(at);
      return result;
    }
    if (at + total > b.size()) break;  // cut short: said below
    size_t body = at + 8, end = at + total - 4;
    if (type == 0x0A0D0D0A) {
      if (Get32(b, body) != 0x1A2B3C4D) {
        result.error = path + ": not a little-endian pcapng file";
        return result;
      }
      interfaces.clear();  // a new section numbers its interfaces afresh
    } else if (type == 1 && end >= body + 8) {
      Interface added;
      added.linkType = Get16(b, body);
      Options(b, body + 8, end, [&](uint16_t code, const std::string& value) {
        if (code == 2) added.name = value;
        if (code == 9 && value.size() == 1) {
          uint8_t resolution = static_cast<uint8_t>(value[0]);
          bool binary = (resolution & 0x80) != 0;
          // Finer than a 64-bit count can say is no resolution: kept at microseconds.
          if ((resolution & 0x7F) <= (binary ? 62 : 18)) {
            int64_t units = 1;
            for (int i = 0; i < (resolution & 0x7F); ++i) units *= binary ? 2 : 10;
            added.unitsPerSecond = units;
          }
        }
      });
      interfaces.push_back(added);
    } else if (type == 6 && end >= body + 20) {
      CapturedChunk chunk;
      chunk.interfaceId = Get32(b, body);
      uint64_t stamp = static_cast<uint64_t>(Get32(b, body + 4)) << 32 | Get32(b, body + 8);
      uint32_t captured = Get32(b, body + 12);
      if (chunk.interfaceId >= interfaces.size() || body + 20 + captured > end) {
        result.error = path + ": packet block at offset " + std::to_string(at) + " names no interface or overruns";
        return result;
      }
      const Interface& line = interfaces[chunk.interfaceId];
      chunk.line = line.name;
      chunk.linkType = line.linkType;
      chunk.unixMicros = ToMicros(stamp, line.unitsPerSecond);
      chunk.bytes = b.substr(body + 20, captured);
      Options(b, body + 20 + ((captured + 3u) & ~3u), end, [&](uint16_t code, const std::string& value) {
        if (code == 2 && value.size() == 4) {
          uint32_t flags = Get32(value, 0) & 3;
          chunk.direction = flags == 1 ? ChunkDirection::Received : flags == 2 ? ChunkDirection::Sent
                                                                                : ChunkDirection::Unknown;
        }
        if (code == 1) chunk.comment = value;
        if (code == 4 && value.size() == 8) chunk.dropCount = Get64(value, 0);
      });
      result.chunks.push_back(std::move(chunk));
    }
    at += total;
  }
  if (at != b.size()) result.error = path + ": ends inside a block";
  return result;
}

}  // namespace tools::capture
