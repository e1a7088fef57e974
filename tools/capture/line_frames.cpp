/*
 * Turns captured line traffic into frames and describes each one as a line of text, for two link
 * formats. SplitFrames keeps one FrameSplitter for each line, link type and direction, and feeds
 * it every chunk in order. A splitter carries its open frame (frame_), the bytes outside frames
 * (stray_) and a run of zeros (zeros_) from one chunk to the next, so a frame may span chunks.
 * Finish must be called last to release what is still held. DescribeFrame picks the decoder by
 * link type, and PolledTerminal and ComparableBytes serve callers that match captures against each
 * other.
 */
#include "tools/capture/line_frames.h"

#include <cstdio>
#include <map>
#include <tuple>

#include "platform/cp936.h"
#include "tools/common/frame_text.h"

namespace tools::capture {

namespace {
// Reads byte i as a value from 0 to 255. The callers check the size first so the index stays in
// range.
uint8_t At(const std::string& b, size_t i) { return static_cast<uint8_t>(b[i]); }

// Longest frame either side builds is far below this; a run without a
// terminator is given up here so one lost 0xFF cannot swallow the capture.
constexpr size_t kLongestFirstGeneration = 300;

// Control bytes below 0x20 become '.', which keeps a frame's description on one output line. UTF-8
// bytes are 0x80 or more and are left as they are.
std::string Text(const std::string& cp936) {
  std::string text = platform::Cp936ToUtf8(cp936);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20) c = '.';
  }
  return "\"" + text + "\"";
}

// Formats one int, so "%02X" with 29 gives "1D".
std::string Number(const char* format, int value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Gives labels for the command codes a sent command-only frame carries; other codes get no label.
const char* CommandName(uint8_t c) {
  switch (c) {
    case 1: return " (next packet)";
    case 2: return " (send again)";
    case 3: return " (messages waiting)";
    case 4: return " (end of download)";
    case 35: return " (download notice)";
    default: return "";
  }
}

// The layout is 00, terminal, 255-terminal, then optionally type, 255-type, length, packet count,
// packet number, data, checksum, and a closing FF. The frame's size chooses the kind, so 00 01 FE
// FF decodes as "poll T1" when sent.
std::string DescribeFirstGeneration(const LineFrame& frame) {
  const std::string& f = frame.bytes;
  bool sent = frame.direction == ChunkDirection::Sent;
  if (f.size() < 4 || At(f, 0) != 0 || At(f, f.size() - 1) != 0xFF) return "damaged frame " + HexBytes(f);
  int t = At(f, 1);
  // Appended rather than "T" + ...: GCC 12 at -O3 warns falsely on that form.
  std::string who = "all";
  // Address 0xFE means every terminal.
  if (t != 0xFE) who = std::string("T").append(std::to_string(t));
  std::string checks;
  if (At(f, 2) != 255 - t) checks += " BAD address check";
  // Four bytes hold only the address: a poll when sent, an empty reply when received.
  if (f.size() == 4) return (sent ? "poll " : "empty reply ") + who + checks;
  uint8_t c = At(f, 3);
  if (At(f, 4) != 255 - c) checks += " BAD type check";
  if (f.size() == 6) {
    if (sent) return "command " + std::to_string(c) + CommandName(c) + " " + who + checks;
    return "command-only type " + std::to_string(c) + " " + who + checks;
  }
  // Anything longer than six bytes but under nine cannot hold a length byte, the two count bytes
  // and a checksum.
  if (f.size() < 9) return "short frame " + who + " " + HexBytes(f) + checks;
  // The length covers the bytes from offset 6 up to the checksum, so a whole frame is length + 8
  // bytes.
  size_t length = At(f, 5);
  // Every data frame carries its packet count and number; a download record
  // carries its two record counters there.
  size_t least = t == 0xFE && sent ? 4 : 2;
  if (f.size() != length + 8 || length < least) {
    return "data " + who + " type " + std::to_string(c) + " BAD length " + std::to_string(length) + " in a frame of " +
           std::to_string(f.size()) + " bytes" + checks;
  }
  int sum = 0;
  for (size_t i = 6; i < 6 + length; ++i) sum += At(f, i);
  // The checksum is the data sum mod 128 plus 1, so it lies in 1..128. For example, 01 01 4F 4B
  // sums to 156, which gives 28 + 1 = 0x1D.
  int want = sum % 128 + 1;
  int got = At(f, 6 + length);
  // The time frame's checksum covers its first 35 data bytes only.
  if (got != want && c == 5 && length > 35) {
    sum = 0;
    for (size_t i = 6; i < 6 + 35; ++i) sum += At(f, i);
    want = sum % 128 + 1;
  }
  checks += got == want ? " checksum ok" : " BAD checksum " + Number("%02X", got) + " (want " + Number("%02X", want) + ")";
  // The data skips the packet count (offset 6) and the packet number (offset 7).
  std::string data = f.substr(8, length - 2);
  if (t == 0xFE && sent) {
    // Each counter is two bytes, each biased by 1, in base 200, so 02 01 gives (2-1) + 0*200 = 1.
    // Offset 8 is the record number and offset 6 the total, and the table number is the type minus
    // 1.
    auto counter = [&](size_t i) { return (At(f, i) - 1) + (At(f, i + 1) - 1) * 200; };
    return "download record table " + std::to_string(c - 1) + " record " + std::to_string(counter(8)) + "/" +
           std::to_string(counter(6)) + checks + " " + Text(f.substr(10, length - 4));
  }
  // For type 0x55, byte 6 is shown as S, and no text is decoded.
  if (c == 0x55) return "test frame " + who + " S=" + std::to_string(At(f, 6)) + " len " + std::to_string(length) + checks;
  // The packet is shown as number/count, taken from offsets 7 and 6.
  return std::string(sent ? "answer " : "data ") + who + " type " + std::to_string(c) + " packet " +
         std::to_string(At(f, 7)) + "/" + std::to_string(At(f, 6)) + " len " + std::to_string(length) + checks + " " +
         Text(data);
}

std::string Code(const std::string& f, size_t at) { return "'" + f.substr(at, 4) + "'"; }

// An unframed run is recognised by its opening bytes. A sent frame is read by its lead byte
// (offset 3) and type (offset 4). A station's frame is read after the filler bytes that come
// before its length.
std::string DescribeSecondGeneration(const LineFrame& frame) {
  const std::string& f = frame.bytes;
  bool sent = frame.direction == ChunkDirection::Sent;
  if (frame.shape == FrameShape::Unframed) {
    if (f.starts_with("\xFF\x23\xDC\x55\xAA")) return "configuration mode, enter";
    if (f.starts_with("\xFF\xAA\x55\x32\xCD")) return "configuration mode acknowledged";
    // The channel comes from bits 1 to 4 of byte 2. The station is byte 3 as a signed offset from
    // 0xC0.
    if (sent && f.size() == 4 && At(f, 0) == 0x03 && At(f, 1) == 0x50) {
      return "data-station record channel " + std::to_string((At(f, 2) & 0x1E) / 2) + " station " +
             std::to_string(static_cast<int8_t>(At(f, 3) - 0xC0));
    }
    return "unframed " + HexBytes(f);
  }
  if (f.size() < 5) return "short frame " + HexBytes(f);
  uint8_t lead = At(f, 3);
  if (sent) {
    if (lead == 0x01) return "direct poll T" + std::to_string(At(f, 4));
    std::string leadText = " (lead " + Number("%02X", lead) + ")";
    uint8_t type = At(f, 4);
    if (type == 0x01 && f.size() == 6) return "poll T" + std::to_string(At(f, 5)) + leadText;
    if (type == 0x03) return "station query " + std::to_string(lead - 0xC0);
    if (type == 0x04) return "station query begin";
    if (type == 0x05) return "station query end";
    // In a sent data frame, byte 5 is the length, 6 the terminal, 7 the packet, 8 the more-flag
    // and 9..12 the code, and the text starts at 13.
    if (type == 0x02 && f.size() >= 13) {
      return "data to T" + std::to_string(At(f, 6)) + " code " + Code(f, 9) + " packet " + std::to_string(At(f, 7)) +
             (At(f, 8) ? " more" : " last") + leadText + " len " + std::to_string(At(f, 5)) + " " + Text(f.substr(13));
    }
    return "frame " + HexBytes(f);
  }
  // 0x00 and 0x02..0x06 are skipped here in the same way SecondGenerationLength skips them.
  size_t i = 4;
  while (i < f.size() && (At(f, i) == 0 || (At(f, i) >= 2 && At(f, i) <= 6))) ++i;
  if (i < f.size() && At(f, i) == 0x01) return "ignored frame " + HexBytes(f);
  // The length at i, the packet at i+2, the more-flag at i+3 and the four-byte code at i+4 must
  // all be present.
  if (i + 8 > f.size()) return "short frame " + HexBytes(f);
  size_t length = At(f, i);
  std::string code = f.substr(i + 4, 4);
  std::string content = f.substr(i + 8);
  std::string head = "station " + std::to_string(static_cast<int8_t>(lead - 0xC0)) + " code '" + code + "' packet " +
                     std::to_string(At(f, i + 2)) + (At(f, i + 3) ? " more" : " last") + " len " +
                     std::to_string(length);
  if (code == "DQPZ" && content.size() >= 4) {
    return head + " configuration: kind " + Number("%02X", At(content, 0)) + " channel " +
           std::to_string((At(content, 1) & 0x1E) / 2) + " station " +
           std::to_string(static_cast<int8_t>(At(content, 2) - 0xC0));
  }
  // These codes, and frames without content, get their header only.
  if (content.empty() || code == "SJCX" || code == "RRRR" || code.starts_with("CRC")) return head;
  // A terminal's message starts with its number as one byte.
  if (At(f, i + 2) != 1) return head + " " + Text(content);
  return head + " from T" + std::to_string(At(content, 0)) + " " + Text(content.substr(1));
}
}  // namespace

// now_ stamps every frame emitted during this call with the chunk's time. out_ is cleared on entry
// because the previous call's frames were moved out. A link type that is neither format sends
// every byte to stray_, which comes out as one Unframed frame per chunk.
std::vector<LineFrame> FrameSplitter::Feed(const CapturedChunk& chunk) {
  out_.clear();
  now_ = chunk.unixMicros;
  for (char c : chunk.bytes) {
    if (linkType_ == kFirstGeneration) FirstGeneration(static_cast<uint8_t>(c));
    else if (linkType_ == kSecondGeneration) SecondGeneration(static_cast<uint8_t>(c));
    else stray_.push_back(c);
  }
  // Bytes outside frames end with their chunk; zeros wait, they may begin
  // a preamble that the next chunk completes.
  size_t keep = stray_.size();
  // The second format keeps trailing zeros, and zeros_ persists across chunks, so a preamble split
  // over two chunks is still found.
  if (linkType_ == kSecondGeneration) {
    while (keep > 0 && stray_[keep - 1] == '\0') --keep;
  }
  if (keep > 0) {
    Emit(FrameShape::Unframed, stray_.substr(0, keep));
    stray_.erase(0, keep);
  }
  return std::move(out_);
}

// An open frame comes out as Cut and leftover zeros as Unframed, both stamped with the last
// chunk's time.
std::vector<LineFrame> FrameSplitter::Finish() {
  out_.clear();
  if (!frame_.empty()) Emit(FrameShape::Cut, frame_);
  frame_.clear();
  std::string rest = stray_;
  stray_.clear();
  if (!rest.empty()) Emit(FrameShape::Unframed, rest);
  return std::move(out_);
}

void FrameSplitter::Emit(FrameShape shape, const std::string& bytes) {
  out_.push_back({line_, linkType_, direction_, now_, shape, bytes, {}});
}

// A 0x00 starts a frame, the first 0xFF ends it; bytes between frames are
// stray.
void FrameSplitter::FirstGeneration(uint8_t byte) {
  if (byte == 0x00) {
    // A new 00 while a frame is open cuts the earlier frame. stray_ is flushed before the new
    // frame so the output stays in byte order.
    if (!frame_.empty()) Emit(FrameShape::Cut, frame_);
    FlushStray();
    frame_.assign(1, '\0');
    return;
  }
  if (frame_.empty()) {
    stray_.push_back(static_cast<char>(byte));
    return;
  }
  frame_.push_back(static_cast<char>(byte));
  if (byte == 0xFF) {
    Emit(FrameShape::Whole, frame_);
    frame_.clear();
  } else if (frame_.size() > kLongestFirstGeneration) {
    Emit(FrameShape::Cut, frame_);
    frame_.clear();
  }
}
void FrameSplitter::FlushStray() {
  if (!stray_.empty()) Emit(FrameShape::Unframed, stray_);
  stray_.clear();
}
// Three 0x00 begin a frame wherever they stand; its end follows from the
// lead and type bytes and the length byte.
void FrameSplitter::SecondGeneration(uint8_t byte) {
  // zeros_ counts consecutive zeros and is carried across bytes and chunks.
  zeros_ = byte == 0 ? zeros_ + 1 : 0;
  if (zeros_ == 3) {
    // The preamble's first two zeros were already stored in frame_ or stray_, so they are removed,
    // and what stays came before the preamble. An open frame's part becomes Cut, and stray bytes
    // become Unframed.
    std::string before = frame_.empty() ? stray_ : frame_;
    before.erase(before.size() - std::min<size_t>(before.size(), 2));  // the preamble's first two zeros
    if (!frame_.empty()) {
      if (!before.empty()) Emit(FrameShape::Cut, before);
    } else if (!before.empty()) {
      Emit(FrameShape::Unframed, before);
    }
    stray_.clear();
    frame_.assign(3, '\0');
    return;
  }
  if (frame_.empty()) {
    stray_.push_back(static_cast<char>(byte));
    return;
  }
  // Extra zeros are dropped here so the lead byte always sits at offset 3.
  if (byte == 0 && frame_.size() == 3) return;  // more zeros of the preamble
  frame_.push_back(static_cast<char>(byte));
  // Each byte rechecks the length; 0 means it is not yet known, so the frame is emitted as soon as
  // it reaches that length.
  size_t whole = SecondGenerationLength();
  if (whole != 0 && frame_.size() >= whole) {
    Emit(FrameShape::Whole, frame_);
    frame_.clear();
    // The reset keeps zeros at the end of a frame from counting toward the next preamble.
    zeros_ = 0;
  }
}
// The whole frame's length once known from what has come; 0 while unknown.
size_t FrameSplitter::SecondGenerationLength() const {
  const std::string& f = frame_;
  if (f.size() < 4) return 0;
  uint8_t lead = At(f, 3);
  if (direction_ == ChunkDirection::Sent) {
    if (lead == 0x01) return 5;  // direct poll form
    if (f.size() < 5) return 0;
    uint8_t type = At(f, 4);
    if (type == 0x01) return 6;
    if (type >= 0x03 && type <= 0x05) return 5;
    if (type == 0x02) return f.size() < 6 ? 0 : 6 + At(f, 5);
    return 0;
  }
  // From the station: bytes 0x00 and 0x02..0x06 may stand before the
  // length byte, the first of value 7 or more; 0x01 there marks a frame
  // that runs to the next preamble.
  for (size_t i = 4; i < f.size(); ++i) {
    uint8_t b = At(f, i);
    if (b == 0x00 || (b >= 0x02 && b <= 0x06)) continue;
    if (b == 0x01) return 0;
    return i + 1 + b;
  }
  return 0;
}

// Empty chunks become Note frames in place, carrying the chunk's comment. The leftovers from
// Finish come after all fed frames, in key order rather than time order.
std::vector<LineFrame> SplitFrames(const std::vector<CapturedChunk>& chunks) {
  std::vector<LineFrame> frames;
  std::map<std::tuple<std::string, uint16_t, ChunkDirection>, FrameSplitter> splitters;
  for (const auto& chunk : chunks) {
    if (chunk.bytes.empty()) {
      frames.push_back({chunk.line, chunk.linkType, chunk.direction, chunk.unixMicros, FrameShape::Note, {},
                        chunk.comment});
      continue;
    }
    auto key = std::make_tuple(chunk.line, chunk.linkType, chunk.direction);
    // try_emplace builds the splitter only the first time its key is seen.
    auto found = splitters.try_emplace(key, chunk.line, chunk.linkType, chunk.direction).first;
    for (auto& frame : found->second.Feed(chunk)) frames.push_back(std::move(frame));
  }
  for (auto& [key, splitter] : splitters) {
    for (auto& frame : splitter.Finish()) frames.push_back(std::move(frame));
  }
  return frames;
}

// A Cut frame gets its decoded text plus a suffix. An Unframed frame of the first format is shown
// only as stray bytes, while the second format decodes its unframed runs.
std::string DescribeFrame(const LineFrame& frame) {
  if (frame.shape == FrameShape::Note) return "note: " + frame.comment;
  std::string text = frame.linkType == kFirstGeneration    ? DescribeFirstGeneration(frame)
                     : frame.linkType == kSecondGeneration ? DescribeSecondGeneration(frame)
                                                           : "bytes " + HexBytes(frame.bytes);
  if (frame.shape == FrameShape::Cut) text += " [cut short]";
  if (frame.shape == FrameShape::Unframed && frame.linkType == kFirstGeneration) text = "stray bytes " + HexBytes(frame.bytes);
  return text;
}

// Returns the polled terminal's number for a whole poll, or 0 otherwise. In the first format this
// is any four-byte frame, sent or received. In the second, only the six-byte type-01 form counts,
// so a direct poll gives 0.
int PolledTerminal(const LineFrame& frame) {
  const std::string& f = frame.bytes;
  if (frame.shape != FrameShape::Whole) return 0;
  if (frame.linkType == kFirstGeneration && f.size() == 4) return At(f, 1);
  if (frame.linkType == kSecondGeneration && frame.direction == ChunkDirection::Sent && f.size() == 6 &&
      At(f, 4) == 0x01)
    return At(f, 5);
  return 0;
}

bool IsPoll(const LineFrame& frame) { return PolledTerminal(frame) != 0; }

// Masks bytes that differ from run to run, so frames from separate captures can compare equal: the
// 13 date and time digits at 8..20 and the checksum at size-2 of a sent type-5 frame, and bytes
// 13..18 of a 19-byte SJCX request.
std::string ComparableBytes(const LineFrame& frame) {
  std::string f = frame.bytes;
  if (frame.linkType == kFirstGeneration && f.size() > 21 && At(f, 3) == 0x05 && frame.direction == ChunkDirection::Sent) {
    for (size_t i = 8; i < 21; ++i) f[i] = '?';  // 13 digits of date and time
    f[f.size() - 2] = '?';
  }
  if (frame.linkType == kSecondGeneration && frame.direction == ChunkDirection::Sent && f.size() == 19 &&
      f.compare(9, 4, "SJCX") == 0) {
    for (size_t i = 13; i < 19; ++i) f[i] = '?';
  }
  return f;
}

}  // namespace tools::capture
