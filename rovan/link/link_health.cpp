/*
 * Sets up per-line and per-terminal health records for a port pool, with helpers that pack waiter
 * codes into a numeric gauge and read the wall clock. Attach builds the records once and points
 * each port and terminal of the pool at them. The link thread then updates the records through
 * those pointers while readers walk Lines().
 */
#include "rovan/link/link_health.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "rovan/link/port_pool.h"

namespace rovan {

int64_t PackWaiterCode(const std::string& code) {
  uint64_t packed = 0;
  // Bytes are packed lowest first, so "AB" gives 0x4241; bytes past the eighth are ignored.
  for (size_t i = 0; i < code.size() && i < 8; ++i) packed |= static_cast<uint64_t>(static_cast<uint8_t>(code[i])) << (8 * i);
  return static_cast<int64_t>(packed);
}

std::string UnpackWaiterCode(int64_t packed) {
  std::string code;
  auto bits = static_cast<uint64_t>(packed);
  // Unpacking stops at the first zero byte, so 0 gives an empty code.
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
    // The records live in heap arrays owned by unique_ptr. Moving the Line into lines_ therefore
    // leaves the Health pointers handed out below valid.
    line.terminalHealth = std::make_unique<TerminalHealth[]>(port.Terminals.size());
    for (auto& terminal : port.Terminals) {
      // A terminal listed twice on the line ("007" and "7") is one terminal
      // polled twice a round: one record, or its series would be served twice.
      auto same = std::find_if(line.terminals.begin(), line.terminals.end(), [&](const std::string& number) {
        // A terminal already kept is matched by the numeric value of its number against Address(),
        // so "007" and "7" share one record.
        return std::atoi(number.c_str()) == terminal.Address();
      });
      if (same == line.terminals.end()) {
        line.terminals.push_back(terminal.Number);
        same = line.terminals.end() - 1;
      }
      terminal.Health = &line.terminalHealth[static_cast<size_t>(same - line.terminals.begin())];
      // `listed` holds one pointer per register entry, and duplicates point at the same record.
      line.listed.push_back(terminal.Health);
    }
    port.Health = line.health.get();
    lines_.push_back(std::move(line));
  }
}

}  // namespace rovan
