/*
 * Builds the service-manager status from LinkHealth: each line's name with whether its up gauge is
 * nonzero, the terminal count over all lines, and the program's waiting requests, put into text by
 * StatusText.
 */
#include "rovan/service/service_status.h"

#include "platform/service/status_text.h"

namespace rovan {

std::string ServiceStatus(const LinkHealth& health) {
  std::vector<platform::service::LineState> lines;
  size_t terminals = 0;
  for (const auto& line : health.Lines()) {
    lines.push_back({line.name, line.health->up.Get() != 0});
    terminals += line.terminals.size();
  }
  return platform::service::StatusText(lines, terminals, health.Program().requestsWaiting.Get());
}

}  // namespace rovan
