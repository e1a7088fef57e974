// Fuzz target: the files the host gives Dorvik. The first byte picks one:
// the reply file R1.txt and the short-message file DX.txt, sent through the
// send thread's jobs to a line that takes everything, or the station and
// terminal files read at start-up (split at the first 0x00).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "dorvik/requests/logs.h"
#include "dorvik/sending/send_thread.h"
#include "dorvik/ui/startup_files.h"
#include "fuzz/fuzz_folder.h"
#include "platform/exchange_files.h"
#include "tests/support/fake_station_line.h"

namespace {
struct QuietUi final : dorvik::ISendUi {
  void ShowMessage(const std::string&) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static platform::VirtualClock clock;
  static testing_support::FakeStationLine line(&clock);
  static dorvik::StationState state;
  static dorvik::Logs logs("/proc/no-such-folder");  // traces are dropped
  static QuietUi ui;
  static dorvik::TSendThread send(clock, line, state, logs, ui, fuzzing::ScratchFolder());
  FuzzedDataProvider input(data, size);
  int kind = input.ConsumeIntegralInRange(0, 2);
  uint8_t target = input.ConsumeIntegral<uint8_t>();
  std::string rest = input.ConsumeRemainingBytesAsString();
  switch (kind) {
    case 0:
      fuzzing::PutFile("R1.txt", rest);
      send.RunJob(dorvik::kJobNormalWork, 0);
      break;
    case 1: {
      // The job carries the line the window checked when the message came.
      fuzzing::PutFile("DX.txt", rest);
      auto lines = platform::ReadLines(fuzzing::ScratchFolder(), "DX.txt");
      send.RunJob(dorvik::kJobMessageForward, target, lines && !lines->empty() ? lines->front() : std::string());
      break;
    }
    case 2: {
      size_t zero = rest.find('\0');
      fuzzing::PutFile("基站.txt", rest.substr(0, zero));
      fuzzing::PutFile("点菜机.txt", zero == std::string::npos ? std::string() : rest.substr(zero + 1));
      dorvik::StationFile station = dorvik::ReadStationFile(fuzzing::ScratchFolder());
      dorvik::ReadTerminalFile(fuzzing::ScratchFolder(), station.stationId);
      break;
    }
  }
  std::lock_guard guard(line.lock);
  line.written.clear();
  line.times.clear();
  return 0;
}
