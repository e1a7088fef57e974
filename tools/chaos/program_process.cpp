/*
 * Starts a program with posix_spawn, using the runner's environment with overrides applied. Its
 * stdout and stderr are appended to one output file, and its stdin comes from /dev/null. Each
 * running pid is kept in a fixed slot table so a termination handler can SIGKILL the programs
 * before the runner dies. Callers Start, then poll Ended or WaitEnd, which reap the child and
 * cache its status; Kill escalates from SIGABRT to SIGKILL. It also reads /proc for memory and
 * descriptor counts and scans output files for sanitizer report lines.
 */
#include "tools/chaos/program_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "tools/chaos/history.h"

extern char** environ;

namespace chaos {

namespace {
// The programs running now, for the signal handler: plain slots it may read.
constexpr int kSlots = 16;
// Zero marks a free slot; with all 16 taken, NoteRunning records nothing more.
volatile sig_atomic_t runningPids[kSlots];

void NoteRunning(pid_t pid, bool running) {
  for (auto& slot : runningPids) {
    // Starting claims the first free slot; ending clears the slot that holds this pid.
    if (running ? slot == 0 : slot == pid) {
      slot = running ? pid : 0;
      return;
    }
  }
}

// After the kills, the default action is restored and the signal raised again, so the runner ends
// by that same signal.
void KillProgramsAndEnd(int signal) {
  for (auto& slot : runningPids) {
    if (slot != 0) kill(static_cast<pid_t>(slot), SIGKILL);
  }
  ::signal(signal, SIG_DFL);
  raise(signal);
}
}  // namespace

void EndProgramsWithRunner() {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::signal(signal, KillProgramsAndEnd);
}

ProgramProcess::~ProgramProcess() {
  // Only a started, unreaped child is killed here.
  if (pid_ != 0 && !status_) Kill();
}

bool ProgramProcess::Start(const std::string& binary, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const std::string& output) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : env) {
    // An empty value removes the variable rather than setting it empty.
    if (value.empty()) {
      merged.erase(name);
    } else {
      merged[name] = value;
    }
  }
  std::vector<std::string> entries;
  for (const auto& [name, value] : merged) entries.push_back(Cat(name, "=", value));
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore = args;
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (auto& arg : argStore) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Order matters: fd 2 is opened on the file first, then copied onto fd 1, so both streams append
  // to one file.
  posix_spawn_file_actions_addopen(&actions, 2, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 2, 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  status_.reset();
  int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // On failure pid_ is reset, so the other methods see no process.
  if (rc != 0) pid_ = 0;
  if (rc == 0) NoteRunning(pid_, true);
  return rc == 0;
}

std::optional<std::string> ProgramProcess::Ended() {
  if (status_ || pid_ == 0) return status_;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs; that and -1 both yield nothing.
  if (waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
  NoteRunning(pid_, false);
  // For example, exit code 3 gives "exit 3" and death by SIGKILL gives "signal 9".
  status_ = WIFEXITED(status) ? Cat("exit ", WEXITSTATUS(status)) : Cat("signal ", WTERMSIG(status));
  return status_;
}

std::optional<std::string> ProgramProcess::WaitEnd(double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto status = Ended()) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // This final check means a zero wait still polls once.
  return Ended();
}

void ProgramProcess::Signal(int signal) {
  if (pid_ != 0 && !status_) kill(pid_, signal);
}

std::string ProgramProcess::Kill() {
  Signal(SIGABRT);
  // Each stage waits up to 5 s.
  if (auto status = WaitEnd(5)) return *status;
  Signal(SIGKILL);
  return WaitEnd(5).value_or("unkillable");
}

long ProgramProcess::ResidentKb() const {
  std::ifstream in(Cat("/proc/", pid_, "/status"));
  std::string line;
  while (std::getline(in, line)) {
    // For a line such as "VmRSS:   1234 kB", atol skips the spaces and stops at " kB", giving
    // 1234.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int ProgramProcess::Descriptors() const {
  DIR* dir = opendir(Cat("/proc/", pid_, "/fd").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    // This skips "." and "..".
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

std::vector<std::string> SanitizerReports(const std::string& outputFile) {
  std::ifstream in(outputFile);
  std::vector<std::string> reports;
  std::string line;
  while (std::getline(in, line)) {
    for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer",
                             "ERROR: UndefinedBehaviorSanitizer"}) {
      if (line.find(mark) != std::string::npos) {
        // Each line counts once, under its first matching mark, cut to 240 characters.
        reports.push_back(line.substr(0, 240));
        break;
      }
    }
  }
  return reports;
}

}  // namespace chaos
