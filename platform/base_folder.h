#pragma once
#include <string>

namespace platform {

// The folder that holds everything kept "beside the program file": the folder
// named by `envVar` (ROVAN_HOME, DORVIK_HOME) when set and not empty, else the
// folder of the running program file. No trailing slash.
std::string BaseFolder(const char* envVar);

// `<base>/TXT`.
std::string ExchangeFolder(const std::string& base);

}  // namespace platform
