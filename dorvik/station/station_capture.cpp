#include "dorvik/station/station_capture.h"

#include "platform/capture/link_types.h"

namespace dorvik {

std::shared_ptr<platform::capture::LineTap> StationCaptureFromEnvironment(
    const std::string& portName, const std::function<void(const std::string&)>& report) {
  std::string error;
  auto settings = platform::capture::CaptureSettingsFromEnvironment("DORVIK", "dorvik", error);
  if (!settings) {
    if (!error.empty()) report("capture not started: " + error);
    return nullptr;
  }
  auto session = platform::capture::CaptureSession::Start(*settings, report, error);
  if (!session) {
    report("capture not started: " + error);
    return nullptr;
  }
  report("capturing " + portName + " into " + settings->firstFile);
  // The tap keeps the session, which writes out the rest when the line goes.
  return session->Tap(portName, platform::capture::kDorvikLinkType,
                      "dorvik line " + portName + ": second-generation station frames");
}

}  // namespace dorvik
