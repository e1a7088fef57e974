#pragma once
// A simulated second-generation base station on a pseudo-terminal.
#include "tools/common/pty_sim_line.h"
#include "tools/station-sim/station_sim.h"

namespace tools {

using StationSimLine = PtySimLine<StationSimulator>;

}  // namespace tools
