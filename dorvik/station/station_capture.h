#pragma once
// Line capture for Dorvik: the station's line is recorded into a pcapng
// file when DORVIK_CAPTURE names one (or a folder).
#include <functional>
#include <memory>
#include <string>

#include "platform/capture/capture_session.h"

namespace dorvik {

// The tap for the station's line, or nullptr when capture is off or cannot
// start (then `report` says why).
std::shared_ptr<platform::capture::LineTap> StationCaptureFromEnvironment(
    const std::string& portName, const std::function<void(const std::string&)>& report);

}  // namespace dorvik
