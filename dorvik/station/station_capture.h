#pragma once
// Line capture for Dorvik: the station's line is recorded into a pcapng
// file while a capture runs, started by DORVIK_CAPTURE (a file or a folder)
// or by the operator on the monitoring page.
#include <functional>
#include <memory>
#include <string>

#include "platform/capture/capture_switch.h"

namespace dorvik {

// The tap for the station's line on `capture`.
std::shared_ptr<platform::capture::SwitchedTap> StationTap(platform::capture::CaptureSwitch& capture,
                                                           const std::string& portName);

// Starts `capture` when DORVIK_CAPTURE is set; a capture that cannot start
// is told to `report` and the line runs uncaptured.
void StartCaptureFromEnvironment(platform::capture::CaptureSwitch& capture, const std::string& portName,
                                 const std::function<void(const std::string&)>& report);

}  // namespace dorvik
