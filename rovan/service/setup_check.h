#pragma once
// rovan --check: the base folder, the register files, the settings file,
// the message folder, every line of the register and ROVAN_METRICS_ADDRESS,
// checked without starting anything. Returns the exit code: 0, or 1 with
// one line per problem on standard error.
#include <string>

namespace rovan {

int RunSetupCheck(const std::string& baseFolder);

}  // namespace rovan
