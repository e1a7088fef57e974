/*
 * Reads a process's facts from its /proc entries and starts new programs with posix_spawn.
 * ProcessStartTime returns a start time that ProcessRuns compares with a recorded one, so a live
 * process can be told from a later one that reuses its pid. StartEnvironment splits
 * /proc/<pid>/environ into entries, and EnvironmentValue looks a name up in that list.
 * SpawnProgram builds argv and envp from strings, resets the child's signal state and closes its
 * inherited descriptors above the standard three.
 */
#include "mqtt-gateway/program_processes.h"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

// The process's own environment list, ended by a null pointer; OwnEnvironment copies it.
extern char** environ;

namespace mqtt_gateway {

namespace {
std::string ProcPath(pid_t pid, const char* what) { return "/proc/" + std::to_string(pid) + "/" + what; }
}  // namespace

std::optional<uint64_t> ProcessStartTime(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in(ProcPath(pid, "stat"));
  // A missing or unreadable file leaves the string empty, which the rfind below turns into
  // nothing.
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold blanks and ')': the fields
  // that follow are counted from its last ')'.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  fields >> state;  // field 3
  // Z is a zombie and X a dead process: both count as ended.
  if (state.empty() || state == "Z" || state == "X") return std::nullopt;
  std::string field;
  // Skips fields 4 to 21, eighteen in all, so the next read is field 22, the start time; a stat
  // cut short ends the loop early and fails that read.
  for (int number = 4; number < 22 && fields >> field; ++number) {
  }
  uint64_t start = 0;
  if (!(fields >> start)) return std::nullopt;
  return start;
}

bool ProcessRuns(pid_t pid, uint64_t startTime) {
  auto start = ProcessStartTime(pid);
  // A startTime of 0 accepts whatever process holds the pid now.
  return start && (startTime == 0 || *start == startTime);
}

bool RunsProgramFile(pid_t pid, const std::string& path) {
  struct stat running {}, file {};
  // stat follows the exe link to the running file, so a program reached through another link or
  // path still matches by device and inode; a gone or unreadable process gives false.
  if (stat(ProcPath(pid, "exe").c_str(), &running) != 0 || stat(path.c_str(), &file) != 0) return false;
  return running.st_dev == file.st_dev && running.st_ino == file.st_ino;
}

std::string ProgramFolderOf(pid_t pid) {
  std::error_code error;
  auto exe = std::filesystem::read_symlink(ProcPath(pid, "exe"), error);
  return error ? std::string() : exe.parent_path().string();
}

std::optional<std::vector<std::string>> StartEnvironment(pid_t pid) {
  std::ifstream in(ProcPath(pid, "environ"), std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Empty contents give nothing rather than an empty list.
  if (bytes.empty()) return std::nullopt;
  std::vector<std::string> entries;
  // Entries end in NUL: "A=1\0B=2\0" gives A=1 and B=2, and the loop stops once at passes the last
  // NUL; a last entry without one runs to the end.
  for (size_t at = 0; at < bytes.size();) {
    size_t end = bytes.find('\0', at);
    if (end == std::string::npos) end = bytes.size();
    entries.push_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  return entries;
}

std::optional<std::string> EnvironmentValue(const std::vector<std::string>& environment, const std::string& name) {
  for (const auto& entry : environment) {
    // The '=' must follow the name directly, so looking up HOME skips HOMEDIR=/x and reads HOME=/y
    // as /y; the first match wins.
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  // Binding to port 0 lets the kernel pick a free port, which getsockname reads back; the socket
  // is closed before returning, so nothing holds the port afterwards.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

std::optional<pid_t> SpawnProgram(const std::string& path, const std::vector<std::string>& arguments,
                                  const std::vector<std::string>& environment, std::string& reason) {
  // argv[0] is the path itself, and the arguments follow it.
  std::vector<std::string> argumentStrings{path};
  argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv, envp;
  for (auto& argument : argumentStrings) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // Copied because envp needs char* and the caller's strings are const; these strings and
  // argumentStrings must live until posix_spawn returns.
  std::vector<std::string> environmentStrings = environment;
  for (auto& entry : environmentStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // The gateway blocks its termination signals for its signal descriptor
  // and ignores SIGPIPE; a child would inherit both.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, signal);
  // An empty mask unblocks every signal in the child, and the listed signals go back to default,
  // undoing the ignored SIGPIPE that exec would otherwise keep.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Nor does it get the gateway's descriptors: a program holding the broker
  // connection keeps it open after the gateway is killed, and the broker
  // then never publishes the gateway's last will.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Closes every descriptor from 3 up, leaving standard input, output and error open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int error = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself rather than setting errno, so strerror takes
  // error.
  if (error != 0) {
    reason = "cannot start " + path + ": " + std::strerror(error);
    return std::nullopt;
  }
  return pid;
}

std::vector<std::string> OwnEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

}  // namespace mqtt_gateway
