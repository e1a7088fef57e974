#pragma once
// A simulated first-generation base-station line on a pseudo-terminal.
#include "tools/common/pty_sim_line.h"
#include "tools/terminal-sim/terminal_sim.h"

namespace tools {

using SimLine = PtySimLine<TerminalSimulator>;

}  // namespace tools
