#pragma once
// One run of rovan or dorvik: started with an environment of its own, its
// output kept in a file (where a sanitizer report would land), ended and
// measured by the runner.
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace chaos {

class ProgramProcess {
 public:
  ProgramProcess() = default;
  ~ProgramProcess();
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  // The environment is ours with `env` laid over it.
  bool Start(const std::string& binary, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::string& output);
  pid_t Pid() const { return pid_; }
  bool Running() { return pid_ != 0 && !Ended(); }
  // "exit N" or "signal N" once it has ended (reaped here).
  std::optional<std::string> Ended();
  // Waits up to `seconds`; the status, or nothing when it still runs.
  std::optional<std::string> WaitEnd(double seconds);
  void Signal(int signal);
  // A program that hangs: asked for a core-less abort first (a sanitizer
  // build then prints where each thread was), then killed.
  std::string Kill();

  // From /proc: resident memory in kB and open descriptors; -1 when gone.
  long ResidentKb() const;
  int Descriptors() const;

 private:
  pid_t pid_ = 0;
  std::optional<std::string> status_;
};

// A runner stopped by SIGTERM, SIGINT or SIGHUP kills the programs it
// started first: left behind, they would reopen their lines' names, which
// the next ptys on this machine take over.
void EndProgramsWithRunner();

// The first line of every sanitizer report in a program's output.
std::vector<std::string> SanitizerReports(const std::string& outputFile);

}  // namespace chaos
