#include "platform/host_messages.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform {

namespace {
bool FillAddress(const std::string& path, sockaddr_un& address) {
  if (path.size() >= sizeof address.sun_path) return false;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool ParseNumber(std::string_view text, int64_t& value) {
  if (text.empty()) return false;
  size_t start = text[0] == '-' ? 1 : 0;
  if (start == text.size()) return false;
  for (size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}
}  // namespace

std::string HostMessageFolder() {
  std::string folder;
  const char* dir = std::getenv("HOSTMSG_DIR");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (dir != nullptr && *dir != '\0') {
    folder = dir;
  } else if (runtime != nullptr && *runtime != '\0') {
    folder = std::string(runtime) + "/hostmsg";
  } else {
    folder = "/tmp/hostmsg-" + std::to_string(getuid());
  }
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return folder;
  return folder;
}

namespace {
// The message folder is opened once and then reached through its descriptor
// (/proc/self/fd/N), so a path re-pointed after the check cannot divert our
// sockets or posts. Keyed by path, as tests change HOSTMSG_DIR between runs;
// a descriptor once handed out stays open for the life of the process.
struct PinnedFolder {
  std::string path;
  int fd = -1;
  std::string reachedAs;  // /proc/self/fd/N, or the path itself without /proc
};
std::mutex g_pinLock;
PinnedFolder g_pinned;

// Opens and checks `folder`; the descriptor, or -1 with `error` set.
int OpenCheckedFolder(const std::string& folder, std::string& error) {
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0) {
    error = "message folder " + folder + ": " + std::strerror(errno);
    return -1;
  }
  if (S_ISLNK(info.st_mode)) {
    error = "message folder " + folder + " is a symbolic link; refusing to use it";
    return -1;
  }
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || fstat(fd, &info) != 0) {
    error = "message folder " + folder + (errno == ENOTDIR ? std::string(" is not a folder") : ": " + std::string(std::strerror(errno)));
    if (fd >= 0) close(fd);
    return -1;
  }
  if (info.st_uid != geteuid()) {
    error = "message folder " + folder + " belongs to another user (uid " + std::to_string(info.st_uid) +
            "); refusing to use it";
    close(fd);
    return -1;
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    error = "message folder " + folder + " may be written by others (mode " + mode + "); refusing to use it";
    close(fd);
    return -1;
  }
  return fd;
}

// False when `folder` is no longer the folder behind `fd` (removed, made
// again, or swapped for a link): it is then checked anew.
bool SameFolder(const std::string& folder, int fd) {
  struct stat now {}, pinned {};
  return lstat(folder.c_str(), &now) == 0 && fstat(fd, &pinned) == 0 && now.st_dev == pinned.st_dev &&
         now.st_ino == pinned.st_ino;
}

// The checked folder as a path that goes through its descriptor; nothing
// when the folder does not pass the check.
std::optional<std::string> PinnedFolderPath(std::string& error) {
  std::string folder = HostMessageFolder();
  std::lock_guard<std::mutex> lock(g_pinLock);
  if (g_pinned.fd < 0 || g_pinned.path != folder || !SameFolder(folder, g_pinned.fd)) {
    int fd = OpenCheckedFolder(folder, error);
    if (fd < 0) return std::nullopt;
    std::string viaDescriptor = "/proc/self/fd/" + std::to_string(fd);
    g_pinned = {folder, fd, access(viaDescriptor.c_str(), F_OK) == 0 ? viaDescriptor : folder};
  }
  return g_pinned.reachedAs;
}
}  // namespace

bool CheckMessageFolder(std::string& error) { return PinnedFolderPath(error).has_value(); }

std::optional<HostMessage> ParseHostMessage(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  int64_t values[3];
  for (int i = 0; i < 3; ++i) {
    size_t blank = text.find(' ');
    std::string_view field = i < 2 ? text.substr(0, blank) : text;
    if ((i < 2 && blank == std::string_view::npos) || !ParseNumber(field, values[i])) return std::nullopt;
    if (i < 2) text.remove_prefix(blank + 1);
  }
  return HostMessage{values[0], values[1], values[2]};
}

std::string FormatHostMessage(const HostMessage& m) {
  return std::to_string(m.message) + " " + std::to_string(m.wParam) + " " + std::to_string(m.lParam);
}

bool PostHostMessage(int64_t handle, const HostMessage& message) {
  if (handle <= 0) return false;
  std::string error;
  auto folder = PinnedFolderPath(error);
  if (!folder) return false;
  sockaddr_un address;
  if (!FillAddress(*folder + "/" + std::to_string(handle), address)) return false;
  // One sending socket per thread, kept: a post is then a single system
  // call on the request path.
  struct SendingSocket {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ~SendingSocket() {
      if (fd >= 0) close(fd);
    }
  };
  thread_local SendingSocket sending;
  if (sending.fd < 0) return false;
  std::string text = FormatHostMessage(message);
  ssize_t sent = sendto(sending.fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                        reinterpret_cast<sockaddr*>(&address), sizeof address);
  return sent == static_cast<ssize_t>(text.size());
}

std::unique_ptr<HostMessageSocket> HostMessageSocket::Bind(int64_t handle, std::string& error) {
  auto folder = PinnedFolderPath(error);
  if (!folder) return nullptr;
  std::string path = *folder + "/" + std::to_string(handle);
  sockaddr_un address;
  if (!FillAddress(path, address)) {
    error = "message folder path too long: " + path;
    return nullptr;
  }
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return nullptr;
  }
  unlink(path.c_str());  // a socket left by a process that is gone
  // No umask change (other threads may be creating files): the folder is
  // ours alone, so nobody can reach the socket before its mode is set.
  int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (bound != 0) {
    error = "bind " + path + ": " + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  chmod(path.c_str(), 0600);
  return std::unique_ptr<HostMessageSocket>(new HostMessageSocket(fd, handle, path));
}

HostMessageSocket::~HostMessageSocket() {
  close(fd_);
  unlink(path_.c_str());
}

std::optional<std::string> HostMessageSocket::ReadDatagram() {
  char buffer[256];
  for (;;) {
    ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
    if (n >= 0) {
      // A datagram longer than the buffer is cut; the cut text then fails to parse.
      return std::string(buffer, static_cast<size_t>(std::min<ssize_t>(n, sizeof buffer - 1)) ) +
             (n >= static_cast<ssize_t>(sizeof buffer) ? "\x01" : "");
    }
    if (errno != EINTR) return std::nullopt;
  }
}

std::vector<HostMessage> HostMessageSocket::ReceiveAll(const std::function<void(const std::string&)>& onMalformed) {
  std::vector<HostMessage> messages;
  while (auto text = ReadDatagram()) {
    if (auto message = ParseHostMessage(*text)) {
      messages.push_back(*message);
    } else if (onMalformed) {
      onMalformed(*text);
    }
  }
  return messages;
}

std::optional<HostMessage> HostMessageSocket::Receive(double timeoutMs,
                                                      const std::function<void(const std::string&)>& onMalformed) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double, std::milli>(timeoutMs);
  for (;;) {
    while (auto text = ReadDatagram()) {
      if (auto message = ParseHostMessage(*text)) return message;
      if (onMalformed) onMalformed(*text);
    }
    auto left = std::chrono::duration<double, std::milli>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd in{fd_, POLLIN, 0};
    poll(&in, 1, static_cast<int>(left) + 1);
  }
}

}  // namespace platform
