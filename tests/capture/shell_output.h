#pragma once
// Runs a command through the shell and returns what it printed (standard
// output only) and its exit status.
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace capture_test {

struct ShellResult {
  std::string out;
  int status = -1;
};

inline ShellResult Shell(const std::string& command) {
  ShellResult result;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline bool HaveTshark() { return Shell("command -v tshark >/dev/null && command -v capinfos >/dev/null").status == 0; }

}  // namespace capture_test
