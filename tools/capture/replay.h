#pragma once
// Plays the terminal side of a recorded line against a running program:
// the recorded replies go out when the program has sent what preceded them,
// and every frame the program sends that is not a poll is compared with the
// one it sent in the recording. Polls only keep the replay in step (a poll
// the reply answered is waited for; the others are not counted), since the
// program's polling pace depends on timing, not on what it was told.
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "tools/capture/line_frames.h"

namespace tools::capture {

struct ReplaySettings {
  std::string capturePath;
  std::string line;          // the interface (port name) to play, compared without letter case
  bool keepTiming = true;    // false: each reply as soon as the program has sent what preceded it
  int waitMs = 5000;         // how long the program may take for a frame the recording expects
};

struct ReplayReport {
  int compared = 0;   // frames of the program compared
  int played = 0;     // recorded replies written
  std::vector<std::string> differences;
  std::string error;  // the replay could not run
};

// The recorded frames of one line; empty with `error` when the file or line
// is not there.
std::vector<LineFrame> RecordedLine(const std::string& path, const std::string& line, std::string& error);

// Runs the replay on an open descriptor that the program's line reaches
// (a pty's master). `log` hears each step; `stop` ends it early.
ReplayReport Replay(int fd, const std::vector<LineFrame>& recorded, const ReplaySettings& settings,
                    const std::atomic<bool>& stop, const std::function<void(const std::string&)>& log);

// Creates the line as a pty linked at `comportDir`/<PORT>, then replays.
ReplayReport ReplayOnPty(const std::string& comportDir, const ReplaySettings& settings, const std::atomic<bool>& stop,
                         const std::function<void(const std::string&)>& log);

}  // namespace tools::capture

namespace tools::capture {

// The simulators' --replay: replays, prints each step and the differences,
// and gives the exit code (0 as recorded, 1 differences, 2 could not run).
int RunReplayCommand(const std::string& comportDir, const std::string& port, const std::string& capturePath,
                     bool keepTiming, const std::atomic<bool>& stop);

}  // namespace tools::capture
