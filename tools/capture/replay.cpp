/*
 * Replays one recorded line against a live program over a descriptor. RecordedLine reads the
 * capture, keeps only the chunks of the named line with letter case ignored, and splits them into
 * directed frames. Replay then walks those frames in order. It writes each Received frame itself.
 * For each Sent frame it reads the program's output through LiveFrames, which feeds whatever the
 * descriptor yields into a FrameSplitter and queues the finished frames. A sync point, made of the
 * wall moment and the recorded time of the last matched frame, paces the replies when timing is
 * kept. ReplayOnPty makes the pty, and RunReplayCommand turns the report into printed lines and an
 * exit code.
 */
#include "tools/capture/replay.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <deque>
#include <iostream>
#include <thread>

#include "tools/common/frame_text.h"
#include "tools/common/pty_line.h"

namespace tools::capture {

namespace {
using Clock = std::chrono::steady_clock;
// How long the program may take for its first frame, start-up included; once one step has matched,
// settings.waitMs applies instead.
constexpr int kStartUpMs = 30000;
// A terminal answers well within the program's reply wait (60 ms).
constexpr int64_t kLongestReplyMs = 40;

// Port names are compared after upper-casing each byte, so "com3" and "COM3" pick the same
// recorded line and the same pty link name.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// What the program writes, cut into frames as it comes.
class LiveFrames {
 public:
  // Every byte read here is what the program wrote, so the splitter is built as Sent. It takes the
  // line and link type of the recording's first frame, so it cuts by that generation's framing
  // rules.
  LiveFrames(int fd, const LineFrame& like) : fd_(fd), splitter_(like.line, like.linkType, ChunkDirection::Sent) {}
  // The next frame within `ms`, or false.
  bool Next(LineFrame& frame, int ms, const std::atomic<bool>& stop) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (ready_.empty()) {
      if (stop) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd in{fd_, POLLIN, 0};
      // Waits in slices of at most 50 ms, so a raised stop flag is seen within about that time
      // even when the program is silent. A timeout, an interrupted poll or an empty read loops
      // back to check stop and the deadline again.
      if (poll(&in, 1, static_cast<int>(std::min<long long>(left, 50))) <= 0) continue;
      char buffer[1024];
      ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) continue;
      CapturedChunk chunk;
      chunk.bytes.assign(buffer, static_cast<size_t>(n));
      for (auto& f : splitter_.Feed(chunk)) {
        // Empty unframed pieces carry nothing to compare and are dropped. Whole and cut frames are
        // queued in the order the splitter gave them.
        if (f.shape != FrameShape::Unframed || !f.bytes.empty()) ready_.push_back(std::move(f));
      }
    }
    frame = std::move(ready_.front());
    ready_.pop_front();
    return true;
  }

 private:
  int fd_;
  FrameSplitter splitter_;
  std::deque<LineFrame> ready_;
};

// Writes until all bytes are out, waiting up to 100 ms for room whenever a write makes no
// progress. If the descriptor stays full that long, the call returns with the rest unwritten and
// tells no one.
void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    pollfd out{fd, POLLOUT, 0};
    if (poll(&out, 1, 100) <= 0) return;
  }
}
}  // namespace

std::vector<LineFrame> RecordedLine(const std::string& path, const std::string& line, std::string& error) {
  CaptureFile file = ReadCaptureFile(path);
  if (!file.error.empty()) {
    error = file.error;
    return {};
  }
  std::vector<CapturedChunk> chunks;
  for (auto& chunk : file.chunks) {
    if (Upper(chunk.line) == Upper(line)) chunks.push_back(std::move(chunk));
  }
  std::vector<LineFrame> frames;
  for (auto& frame : SplitFrames(chunks)) {
    // Notes carry no bytes, and a frame of unknown direction belongs to neither side, so neither
    // kind can be played or compared.
    if (frame.shape != FrameShape::Note && frame.direction != ChunkDirection::Unknown) frames.push_back(std::move(frame));
  }
  if (frames.empty()) error = path + ": no frames of line " + line;
  return frames;
}

ReplayReport Replay(int fd, const std::vector<LineFrame>& recorded, const ReplaySettings& settings,
                    const std::atomic<bool>& stop, const std::function<void(const std::string&)>& log) {
  ReplayReport report;
  if (recorded.empty()) return report;
  LiveFrames live(fd, recorded.front());
  bool started = false;  // the program's first frame may take its start-up time
  // The moment the replay last matched a recorded frame, and that frame's time.
  auto syncedAt = Clock::now();
  int64_t syncedRecorded = recorded.front().unixMicros;
  auto differ = [&](size_t index, const std::string& text) {
    report.differences.push_back("frame " + std::to_string(index + 1) + ": " + text);
    if (log) log("DIFFERENCE " + report.differences.back());
  };
  for (size_t i = 0; i < recorded.size() && !stop; ++i) {
    const LineFrame& expected = recorded[i];
    if (expected.direction == ChunkDirection::Received) {
      if (settings.keepTiming) {
        // A reply's time in the capture is when the program read it, which
        // may be long after the terminal answered (the program was busy);
        // played that late it would find the program waiting no more.
        int64_t gap = expected.unixMicros - syncedRecorded;
        // A Received frame right after a Sent one is taken as that frame's reply, and its gap is
        // capped. For example, a reply recorded 500 ms after the last synced frame is written 40
        // ms after that frame matched live. A Received frame that follows another keeps its full
        // gap from the last sync.
        bool reply = i > 0 && recorded[i - 1].direction == ChunkDirection::Sent;
        if (reply) gap = std::min<int64_t>(gap, kLongestReplyMs * 1000);
        auto due = syncedAt + std::chrono::microseconds(gap);
        std::this_thread::sleep_until(due);
      }
      WriteAll(fd, expected.bytes);
      ++report.played;
      if (log) log("<- " + DescribeFrame(expected));
      continue;
    }
    // A poll matters only when the recording shows it answered, because the reply that follows
    // must go out after the same poll appears live.
    bool answered = i + 1 < recorded.size() && recorded[i + 1].direction == ChunkDirection::Received;
    if (IsPoll(expected)) {
      if (!answered) continue;  // a poll nobody answered: the pace, not the content
      // The reply belongs to a poll of the same terminal; other polls pass.
      LineFrame got;
      bool found = false;
      // Polls for other terminals pass silently. Any non-poll frame met while waiting is counted
      // and reported as a difference. Each call to Next waits its full time again.
      while (!found && live.Next(got, started ? settings.waitMs : kStartUpMs, stop)) {
        found = PolledTerminal(got) == PolledTerminal(expected);
        if (!found && !IsPoll(got)) {
          ++report.compared;
          differ(i, "the program sent " + DescribeFrame(got) + " where the recording has " + DescribeFrame(expected));
        }
      }
      if (!found) {
        differ(i, "no " + DescribeFrame(expected) + " within " + std::to_string(settings.waitMs) + " ms");
        // Without the poll, the recorded reply has nothing to answer, so the replay stops here
        // instead of running out of step.
        break;
      }
    } else {
      LineFrame got;
      bool found = false;
      while (!found && live.Next(got, started ? settings.waitMs : kStartUpMs, stop)) found = !IsPoll(got);
      ++report.compared;
      if (!found) {
        differ(i, "the program sent nothing where the recording has " + DescribeFrame(expected));
        break;
      }
      // ComparableBytes blanks the clock fields first, so a time frame sent on another date still
      // matches.
      if (ComparableBytes(got) != ComparableBytes(expected)) {
        differ(i, "the program sent " + DescribeFrame(got) + " [" + HexBytes(got.bytes) + "] where the recording has " +
                      DescribeFrame(expected) + " [" + HexBytes(expected.bytes) + "]");
      } else if (log) {
        log("-> " + DescribeFrame(got) + " (as recorded)");
      }
    }
    // Only Sent steps move the sync point. A frame whose content differs still counts as arrived,
    // so pacing goes on from it.
    started = true;
    syncedAt = Clock::now();
    syncedRecorded = expected.unixMicros;
  }
  return report;
}

ReplayReport ReplayOnPty(const std::string& comportDir, const ReplaySettings& settings, const std::atomic<bool>& stop,
                         const std::function<void(const std::string&)>& log) {
  ReplayReport report;
  auto recorded = RecordedLine(settings.capturePath, settings.line, report.error);
  if (!report.error.empty()) return report;
  try {
    PtyLine pty(comportDir + "/" + Upper(settings.line));
    if (log) log("replaying " + std::to_string(recorded.size()) + " frames of " + settings.line + " on " + pty.LinkPath());
    // The PtyLine lives for the whole replay, which keeps the link path valid. Any exception from
    // making it ends up in report.error.
    return Replay(pty.MasterFd(), recorded, settings, stop, log);
  } catch (const std::exception& error) {
    report.error = error.what();
  }
  return report;
}

}  // namespace tools::capture

namespace tools::capture {

int RunReplayCommand(const std::string& comportDir, const std::string& port, const std::string& capturePath,
                     bool keepTiming, const std::atomic<bool>& stop) {
  ReplaySettings settings{capturePath, port, keepTiming};
  auto report = ReplayOnPty(comportDir, settings, stop, [](const std::string& text) {
    std::cout << "[replay " << text << "]" << std::endl;
  });
  if (!report.error.empty()) {
    std::cerr << "replay: " << report.error << "\n";
    return 2;
  }
  std::cout << "replay: " << report.played << " replies played, " << report.compared << " frames compared, "
            << report.differences.size() << " differences" << std::endl;
  for (const auto& difference : report.differences) std::cout << "  " << difference << std::endl;
  return report.differences.empty() ? 0 : 1;
}

}  // namespace tools::capture
