/*
 * Turns the station and terminal files into a ServiceState, and a ServiceState into the one-line
 * status text.
 */
#include "dorvik/service/service_status.h"

#include "dorvik/ui/startup_files.h"
#include "platform/service/status_text.h"

namespace dorvik {

ServiceState ReadServiceState(const std::string& exchangeFolder) {
  ServiceState state;
  StationFile station = ReadStationFile(exchangeFolder);
  // An unreadable station file leaves the port empty and the terminal count at 0.
  if (!station.check.ok) return state;
  state.port = "COM" + std::to_string(station.portDigit);
  TerminalFile terminals = ReadTerminalFile(exchangeFolder, station.stationId);
  if (terminals.check.ok) state.terminals = terminals.numbers.size();
  return state;
}

std::string ServiceStatus(const ServiceState& state) {
  if (state.lineUp) return platform::service::StatusText({{state.port, *state.lineUp}}, state.terminals, state.waiting);
  // Port COM3, one terminal and waiting 0 give "COM3, 1 terminal, 0 requests waiting".
  std::string text = state.port + ", " + std::to_string(state.terminals) + (state.terminals == 1 ? " terminal" : " terminals");
  if (state.waiting >= 0) text += ", " + std::to_string(state.waiting) + " requests waiting";
  return text;
}

}  // namespace dorvik
