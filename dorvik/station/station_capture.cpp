#include "dorvik/station/station_capture.h"

#include "platform/capture/link_types.h"

namespace dorvik {

std::shared_ptr<platform::capture::SwitchedTap> StationTap(platform::capture::CaptureSwitch& capture,
                                                           const std::string& portName) {
  return capture.Tap(portName, platform::capture::kDorvikLinkType,
                     "dorvik line " + portName + ": second-generation station frames");
}

void StartCaptureFromEnvironment(platform::capture::CaptureSwitch& capture, const std::string& portName,
                                 const std::function<void(const std::string&)>& report) {
  std::string error;
  auto settings = platform::capture::CaptureSettingsFromEnvironment("DORVIK", "dorvik", error);
  if (!settings) {
    if (!error.empty()) report("capture not started: " + error);
    return;
  }
  if (!capture.Start(*settings, error)) {
    report("capture not started: " + error);
    return;
  }
  report("capturing " + portName + " into " + settings->firstFile);
}

}  // namespace dorvik
