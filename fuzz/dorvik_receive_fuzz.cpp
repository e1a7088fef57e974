// Fuzz target: a second-generation station's byte stream through Dorvik's
// receive state machine, its actions and the request formats.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dorvik/requests/request_formats.h"
#include "dorvik/station/rcv_thread.h"

namespace {
class Sink final : public dorvik::IStationUi, public dorvik::IRequestSink, public dorvik::IJobPoster {
 public:
  void ShowState(std::string_view) override {}
  void AddStationInfo(const std::string&) override {}
  void SetRollCallTimer(bool) override {}
  void ShowStationLostWarning() override {}
  void WriteRequest(const std::string& code, std::string_view data) override { dorvik::RequestLines(code, data); }
  void PostJob(int, int) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static platform::VirtualClock clock;
  static dorvik::InputRing ring;
  static dorvik::StationState state;
  static Sink sink;
  static dorvik::TRcvThread receiver(clock, ring, state, sink, sink, [](const std::string&) {});
  for (size_t i = 0; i < size; ++i) receiver.Feed(data[i]);
  return 0;
}
