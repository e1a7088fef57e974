#pragma once
// The short state both programs give the service manager (systemctl
// status): "Com1 Com2 polling, 32 terminals, 0 requests waiting", with the
// lines that are gone named as lost.
#include <cstdint>
#include <string>
#include <vector>

namespace platform::service {

struct LineState {
  std::string name;
  bool up;
};

// `waiting` < 0: the program does not say.
std::string StatusText(const std::vector<LineState>& lines, size_t terminals, int64_t waiting);

}  // namespace platform::service
