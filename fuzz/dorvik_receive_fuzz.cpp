// Fuzz target: a second-generation station's byte stream through Dorvik's
// receive state machine, its actions and the request formats.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dorvik/station/rcv_thread.h"
#include "tests/support/null_station.h"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static platform::VirtualClock clock;
  static dorvik::InputRing ring;
  static dorvik::StationState state;
  static testing_support::NullStation sink;
  static dorvik::TRcvThread receiver(clock, ring, state, sink, sink, [](const std::string&) {});
  for (size_t i = 0; i < size; ++i) receiver.Feed(data[i]);
  return 0;
}
