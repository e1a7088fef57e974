// Throughput of the line capture's writer: chunks of frame size from 8
// lines, through the queue and the writer thread into a pcapng file.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture/capture_session.h"
#include "platform/capture/link_types.h"

int main(int argc, char** argv) {
  long chunks = argc > 1 ? std::atol(argv[1]) : 2000000;
  std::string file = std::filesystem::temp_directory_path().string() + "/capture-bench.pcapng";
  platform::capture::CaptureSettings settings;
  settings.firstFile = file;
  settings.fileLimitBytes = 64ull << 20;
  settings.filesKept = 2;
  std::string error;
  auto session = platform::capture::CaptureSession::Start(settings, nullptr, error);
  if (!session) {
    std::fprintf(stderr, "capture_bench: %s\n", error.c_str());
    return 1;
  }
  std::vector<std::shared_ptr<platform::capture::LineTap>> taps;
  for (int line = 1; line <= 8; ++line) {
    taps.push_back(session->Tap("Com" + std::to_string(line), platform::capture::kRovanLinkType, ""));
  }
  // The sizes a line carries: polls, empty replies, commands, data frames.
  const std::vector<std::string> frames = {std::string(4, 'p'), std::string(4, 'e'), std::string(6, 'c'),
                                           std::string(44, 'd'), std::string(60, 'a')};
  uint64_t bytes = 0;
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < chunks; ++i) {
    const std::string& frame = frames[static_cast<size_t>(i) % frames.size()];
    taps[static_cast<size_t>(i) % taps.size()]->Sent(frame);
    bytes += frame.size();
    // Paced in bursts the queue can hold, so the figure is the writer's rate.
    if (i % 512 == 511) {
      while (session->Totals().chunks + session->Totals().dropped + 256 < static_cast<uint64_t>(i)) std::this_thread::yield();
    }
  }
  session->Close();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto totals = session->Totals();
  double lineRate = 8 * 19200.0 / 10;  // bytes per second of 8 lines at 19200 baud, 10 bits a byte
  std::printf("capture writer: %ld chunks (%.1f MB of line bytes) in %.2f s\n", chunks, bytes / 1e6, seconds);
  std::printf("  %.0f chunks/s, %.1f MB/s of line bytes = %.0f x the line rate of 8 lines at 19200 baud (goal >= 100 x)\n",
              totals.chunks / seconds, totals.bytes / seconds / 1e6, totals.bytes / seconds / lineRate);
  std::printf("  written %llu, dropped %llu\n", static_cast<unsigned long long>(totals.chunks),
              static_cast<unsigned long long>(totals.dropped));
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  std::filesystem::remove(file.substr(0, file.size() - 7) + "-0001.pcapng", ignored);
  return 0;
}
