#include "rovan/link/link_health.h"

#include <chrono>

#include "rovan/link/port_pool.h"

namespace rovan {

int64_t PackWaiterCode(const std::string& code) {
  uint64_t packed = 0;
  for (size_t i = 0; i < code.size() && i < 8; ++i) packed |= static_cast<uint64_t>(static_cast<uint8_t>(code[i])) << (8 * i);
  return static_cast<int64_t>(packed);
}

std::string UnpackWaiterCode(int64_t packed) {
  std::string code;
  auto bits = static_cast<uint64_t>(packed);
  for (int i = 0; i < 8 && (bits >> (8 * i)) != 0; ++i) code += static_cast<char>((bits >> (8 * i)) & 0xFF);
  return code;
}

int64_t UnixNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void LinkHealth::Attach(PortPool& pool) {
  lines_.clear();
  lines_.reserve(pool.ports.size());
  for (auto& port : pool.ports) {
    Line line;
    line.name = port.PortName;
    line.health = std::make_unique<LineHealth>();
    line.health->up.Set(port.Lost ? 0 : 1);
    line.terminalHealth = std::make_unique<TerminalHealth[]>(port.Terminals.size());
    for (size_t i = 0; i < port.Terminals.size(); ++i) {
      line.terminals.push_back(port.Terminals[i].Number);
      port.Terminals[i].Health = &line.terminalHealth[i];
    }
    port.Health = line.health.get();
    lines_.push_back(std::move(line));
  }
}

}  // namespace rovan
