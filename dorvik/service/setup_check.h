#pragma once
// dorvik --check: the base folder, TXT/基站.txt and TXT/点菜机.txt, the
// station's line, the message folder and DORVIK_METRICS_ADDRESS, checked
// without starting anything. Returns the exit code: 0, or 1 with one line
// per problem on standard error.
#include <string>

namespace dorvik {

int RunSetupCheck(const std::string& baseFolder);

}  // namespace dorvik
