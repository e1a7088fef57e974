#pragma once
// Cuts a capture's chunks back into the frames of each line, by the framing
// rules of each generation, and says what each frame is in one line of text.
// Used by capture-text and by the simulators' replay.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/capture/pcapng_reader.h"

namespace tools::capture {

inline constexpr uint16_t kFirstGeneration = 147;   // Rovan's radio frames
inline constexpr uint16_t kSecondGeneration = 148;  // Dorvik's station frames

enum class FrameShape {
  Whole,     // a frame as its rules say it ends
  Cut,       // a new frame began (or the capture ended) before it was whole
  Unframed,  // bytes outside any frame (stray bytes, the station's configuration exchange)
  Note,      // no bytes: a comment of the capture (chunks it could not record)
};

struct LineFrame {
  std::string line;
  uint16_t linkType = 0;
  ChunkDirection direction = ChunkDirection::Unknown;
  int64_t unixMicros = 0;  // when the chunk that completed it was read or written
  FrameShape shape = FrameShape::Whole;
  std::string bytes;
  std::string comment;
};

// Cuts one line's bytes in one direction into frames as they come.
class FrameSplitter {
 public:
  FrameSplitter(std::string line, uint16_t linkType, ChunkDirection direction)
      : line_(std::move(line)), linkType_(linkType), direction_(direction) {}
  // The frames this chunk completed.
  std::vector<LineFrame> Feed(const CapturedChunk& chunk);
  // What is left at the end: a frame cut short, bytes outside frames.
  std::vector<LineFrame> Finish();

 private:
  void Emit(FrameShape shape, const std::string& bytes);
  void FirstGeneration(uint8_t byte);
  void FlushStray();
  void SecondGeneration(uint8_t byte);
  size_t SecondGenerationLength() const;

  std::string line_;
  uint16_t linkType_;
  ChunkDirection direction_;
  std::vector<LineFrame> out_;
  int64_t now_ = 0;
  std::string frame_, stray_;
  int zeros_ = 0;
};

// Frames in the order their last byte was captured. Chunks of an unknown
// link type are passed through as unframed.
std::vector<LineFrame> SplitFrames(const std::vector<CapturedChunk>& chunks);

// "poll T1", "data T1 type 18 packet 1/2 len 10 checksum ok \"...\"" ...
std::string DescribeFrame(const LineFrame& frame);

// Link housekeeping a replay does not compare one by one: first-generation
// polls and empty replies, second-generation polls.
bool IsPoll(const LineFrame& frame);
// The terminal a poll is for (0 when the frame is no poll).
int PolledTerminal(const LineFrame& frame);
// The bytes a replay compares: fields that carry the clock (the time frame's
// date, the answer to a time query) are blanked, since they differ by nature.
std::string ComparableBytes(const LineFrame& frame);

}  // namespace tools::capture
