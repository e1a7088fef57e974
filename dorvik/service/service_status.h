#pragma once
// Dorvik's short state for the service manager (systemctl status):
// "COM3 polling, 2 terminals, 0 requests waiting".
#include <cstdint>
#include <optional>
#include <string>

namespace dorvik {

struct ServiceState {
  std::string port;  // "COM3"
  size_t terminals = 0;
  std::optional<bool> lineUp;  // not known: not said
  int64_t waiting = -1;        // < 0: not known, not said
};

// The port and the station's terminals from TXT/基站.txt and TXT/点菜机.txt,
// as start-up reads them.
ServiceState ReadServiceState(const std::string& exchangeFolder);

std::string ServiceStatus(const ServiceState& state);

}  // namespace dorvik
