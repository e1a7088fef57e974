#pragma once
#include <string>

namespace platform {

// The folder that holds everything kept "beside the program file": the folder
// named by `envVar` (ROVAN_HOME, DORVIK_HOME) when set and not empty, else the
// folder of the running program file. An installed program cannot write
// beside itself (/usr/bin): then `$XDG_DATA_HOME/<programName>`, else
// `~/.local/share/<programName>`. No trailing slash.
std::string BaseFolder(const char* envVar, const char* programName);

// The default above for a program file in `programFolder`.
std::string DefaultBaseFolder(const std::string& programFolder, const char* programName);

// `<base>/TXT`.
std::string ExchangeFolder(const std::string& base);

}  // namespace platform
