/*
 * Builds the capture tap for the station line, with the Dorvik link type and a description naming
 * the port, and starts a capture when the DORVIK environment setting asks for one.
 */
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
  // Only a capture that started, and so yields a file name, is reported here; the platform call
  // gets `report` for the rest.
  if (auto file = platform::capture::StartCaptureFromEnvironment(capture, "DORVIK", "dorvik", report)) {
    report("capturing " + portName + " into " + *file);
  }
}

}  // namespace dorvik
