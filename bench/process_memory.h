#pragma once
// Resident memory of a running process, as the kernel reports it.
#include <sys/types.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace bench {

// Prints VmRSS and VmHWM of `pid` under `label`, then the goal.
inline void PrintResidentMemory(pid_t pid, const std::string& label) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0 || line.rfind("VmHWM:", 0) == 0) std::printf("%s: %s\n", label.c_str(), line.c_str());
  }
  std::printf("  goal: RSS < 40 MB\n");
}

}  // namespace bench
