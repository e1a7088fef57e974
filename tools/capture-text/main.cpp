// capture-text: prints a line capture (pcapng) as text, one line per frame,
// decoded, for machines without Wireshark.
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "tools/capture/line_frames.h"
#include "tools/common/frame_text.h"

namespace {

// Writes to stderr, both for --help (exit 0) and for bad arguments (exit 2).
void Usage() {
  std::cerr << R"(usage: capture-text [--line NAME] [--hex] FILE.pcapng...
  prints every frame of the captured lines, one line each:
  time, line, direction (-> the program sent, <- it received), what the frame is
  --line NAME   only this line (Com1, COM3 ...)
  --hex         the frame's bytes too
)";
}

// Local time with six fractional digits, so 1500000 micros gives second 1 and ".500000".
std::string Time(int64_t micros) {
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros % 1000000));
  return std::string(text) + fraction;
}

}  // namespace

int main(int argc, char** argv) {
  std::string onlyLine;
  bool hex = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // "--line" as the last argument has no value, so it falls through to the unknown-option branch
    // and exits 2.
    if (arg == "--line" && i + 1 < argc) {
      onlyLine = argv[++i];
    } else if (arg == "--hex") {
      hex = true;
    } else if (arg == "--help") {
      Usage();
      return 0;
    } else if (arg.starts_with("--")) {
      Usage();
      return 2;
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty()) {
    Usage();
    return 2;
  }
  // A file that fails sets the status to 1, but the remaining files are still printed.
  int status = 0;
  for (const auto& path : files) {
    tools::capture::CaptureFile capture;
    try {
      capture = tools::capture::ReadCaptureFile(path);
    } catch (const std::exception& failure) {  // a capture larger than memory
      std::cerr << "capture-text: " << path << ": " << failure.what() << "\n";
      status = 1;
      continue;
    }
    // Frames print in SplitFrames order. The line filter is an exact, case-sensitive name match.
    for (const auto& frame : tools::capture::SplitFrames(capture.chunks)) {
      if (!onlyLine.empty() && frame.line != onlyLine) continue;
      // Any other direction is shown as "--".
      const char* arrow = frame.direction == tools::capture::ChunkDirection::Sent       ? "->"
                          : frame.direction == tools::capture::ChunkDirection::Received ? "<-"
                                                                                        : "--";
      std::cout << Time(frame.unixMicros) << " " << frame.line << " " << arrow << " "
                << tools::capture::DescribeFrame(frame);
      // Notes carry no bytes, so they never get a hex part.
      if (hex && !frame.bytes.empty()) std::cout << " | " << tools::HexBytes(frame.bytes);
      std::cout << "\n";
    }
    // A read error is reported after the frames read before it have been printed.
    if (!capture.error.empty()) {
      std::cerr << "capture-text: " << capture.error << "\n";
      status = 1;
    }
  }
  return status;
}
