#pragma once
// Runs `work` in a forked child that reports through a pipe, and gives
// back what it wrote there and how it ended (as waitpid says).
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace testing_support {

struct ChildReport {
  std::string said;
  int status = 0;
};

// `work` gets the pipe's writing end; the child ends with _exit(0) after it
// unless `work` ends it otherwise.
inline ChildReport RunForked(const std::function<void(int reportFd)>& work) {
  int pipe[2];
  if (::pipe(pipe) != 0) return {"", -1};
  pid_t child = fork();
  if (child == 0) {
    close(pipe[0]);
    work(pipe[1]);
    _exit(0);
  }
  close(pipe[1]);
  ChildReport report;
  char buffer[512];
  for (ssize_t n; (n = read(pipe[0], buffer, sizeof buffer)) > 0;) report.said.append(buffer, static_cast<size_t>(n));
  close(pipe[0]);
  waitpid(child, &report.status, 0);
  return report;
}

}  // namespace testing_support
