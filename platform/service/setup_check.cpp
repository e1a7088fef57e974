/*
 * Finds, without starting the program, the reasons it could not start. Each Check appends a line a
 * person can act on through Add, or a Note, and ReportSetup prints both and turns them into the
 * exit code. The checks probe the file system, the serial device and the listening sockets
 * directly and leave nothing behind.
 */
#include "platform/service/setup_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "platform/base_folder.h"
#include "platform/host_messages.h"
#include "platform/listen_address.h"
#include "platform/serial_line.h"

namespace platform::service {

namespace {
std::string Reason(int error) { return std::strerror(error); }

// Empty when `path` is a folder we may write in, else why not.
std::string FolderProblem(const std::string& path) {
  struct stat info;
  // stat follows links; the errno text is the whole reason, as for a missing folder.
  if (stat(path.c_str(), &info) != 0) return Reason(errno);
  if (!S_ISDIR(info.st_mode)) return "not a folder";
  // Write and search together: files can be made inside the folder only with both.
  if (access(path.c_str(), W_OK | X_OK) != 0) return "cannot be written: " + Reason(errno);
  return {};
}
}  // namespace

void SetupProblems::CheckBaseFolder(const std::string& base, const char* envVar) {
  // Names the variable only when it is set and not empty, as " (VAR)", so the line says where the
  // path came from.
  std::string chosen = std::getenv(envVar) != nullptr && *std::getenv(envVar) != '\0' ? std::string(" (") + envVar + ")" : "";
  if (std::string problem = FolderProblem(base); !problem.empty()) {
    Add("base folder " + base + chosen + ": " + problem);
    // A bad base makes the exchange folder's check pointless, so it is skipped.
    return;
  }
  std::string exchange = ExchangeFolder(base);
  if (std::string problem = FolderProblem(exchange); !problem.empty()) Add("exchange folder " + exchange + ": " + problem);
}

void SetupProblems::CheckMessageFolder() {
  std::string folder = HostMessageFolder();
  struct stat info;
  // lstat examines the path itself, not what a link points to; ownership and access are left to
  // platform::CheckMessageFolder.
  if (lstat(folder.c_str(), &info) == 0) {
    std::string error;
    if (!platform::CheckMessageFolder(error)) Add("message folder " + folder + ": " + error);
    return;
  }
  // Only a missing folder may be created later; any other error, such as a denied search on the
  // way, is a problem now.
  if (errno != ENOENT) {
    Add("message folder " + folder + ": " + Reason(errno));
    return;
  }
  std::string parent = std::filesystem::path(folder).parent_path().string();
  if (std::string problem = FolderProblem(parent); !problem.empty()) {
    Add("message folder " + folder + " cannot be made: " + parent + ": " + problem);
  }
}

void SetupProblems::CheckSerialLine(const std::string& portName) {
  std::string device = DevicePathForPort(portName);
  // O_NOCTTY keeps the device from becoming the controlling terminal, and O_NONBLOCK keeps open
  // from waiting on the line.
  int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    Add("line " + portName + ": " + device + ": " + Reason(errno));
    return;
  }
  // The low-latency offer is read from the open descriptor, so it is described before close.
  Note("line " + portName + ": " + device + ": " + DescribeLowLatencyOffer(fd));
  close(fd);
}

void SetupProblems::CheckAddressVariable(const char* envVar) {
  const char* value = std::getenv(envVar);
  // An unset or empty variable is not checked and is no problem.
  if (value == nullptr || *value == '\0') return;
  // The very sockets the program will open, opened and closed at once: an
  // address it cannot serve, or a port another program holds, fails here.
  std::string reason;
  if (ListeningSockets::Open(value, reason).Empty()) Add(std::string(envVar) + "=" + value + ": " + reason);
}

bool ParseHostPort(const std::string& text, std::string& reason) {
  HostPort parts;
  // Only validity matters here; the split parts are dropped.
  return SplitHostPort(text, parts, reason);
}

int ReportSetup(const std::string& program, const SetupProblems& problems, const std::string& summary) {
  for (const auto& note : problems.Notes()) std::cout << program << ": " << note << std::endl;
  for (const auto& line : problems.Lines()) std::cerr << program << ": " << line << std::endl;
  // Notes are printed even when there are problems; then no summary follows.
  if (!problems.Empty()) return 1;
  std::cout << program << ": " << summary << std::endl;
  return 0;
}

}  // namespace platform::service
