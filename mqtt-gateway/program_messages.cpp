#include "mqtt-gateway/program_messages.h"

namespace mqtt_gateway {

namespace {
// Handles are process ids; the lowest ones belong to the system's first
// processes, and 1..12 are the numbers the notices themselves use.
constexpr int64_t kLowestHandle = 13;
constexpr int64_t kLargestRequestCounter = 10000;  // Dorvik counts its notices 1 to 10000
}  // namespace

ProgramMessage ClassifyProgramMessage(const platform::HostMessage& m) {
  using Kind = ProgramMessageKind;
  if (m.message == platform::kWmClose) {
    return {m.wParam == 0 && m.lParam == 0 ? Kind::Ended : Kind::Unknown, 0, 0};
  }
  if (m.message != platform::kWmHost) return {};
  if (m.wParam >= kLowestHandle && m.wParam == m.lParam) return {Kind::RovanAnnounce, m.wParam, 0};
  if (m.wParam == 0 && m.lParam >= kLowestHandle) return {Kind::DorvikAnnounce, m.lParam, 0};
  if (m.wParam == 0 && m.lParam >= 1 && m.lParam <= 8) return {Kind::RovanRequest, 0, static_cast<int>(m.lParam)};
  // Dorvik's counter runs 1 to 10000; 1280 1 1 is its first request.
  if (m.wParam >= 1 && m.wParam <= kLargestRequestCounter && m.lParam == 1) return {Kind::DorvikRequest, 0, 1};
  if (m.wParam == 0 && m.lParam == 10) return {Kind::Login, 0, 0};
  if (m.wParam == 0 && m.lParam == 11) return {Kind::Download, 0, 0};
  return {};
}

std::string ProgramOf(ProgramMessageKind kind) {
  switch (kind) {
    case ProgramMessageKind::RovanAnnounce:
    case ProgramMessageKind::RovanRequest:
      return "rovan";
    case ProgramMessageKind::DorvikAnnounce:
    case ProgramMessageKind::DorvikRequest:
      return "dorvik";
    default:
      return "";
  }
}

}  // namespace mqtt_gateway
