#pragma once
// Posted window messages between the host program and our programs, carried
// by Unix datagram sockets: the party with handle H receives on the socket
// named H in the message folder. A message is one datagram of ASCII text,
// "message wParam lParam", optionally followed by LF.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct HostMessage {
  int64_t message = 0;
  int64_t wParam = 0;
  int64_t lParam = 0;
  bool operator==(const HostMessage&) const = default;
};

inline constexpr int64_t kWmClose = 16;
inline constexpr int64_t kWmHost = 0x500;

// $HOSTMSG_DIR, else $XDG_RUNTIME_DIR/hostmsg, else /tmp/hostmsg-<uid>;
// created with mode 0700 when missing.
std::string HostMessageFolder();

// The message folder, created when missing, must be ours and writable by
// nobody else (as ssh-agent and tmux insist): anyone who can write there
// can post us messages or plant files. False, with the reason, when not.
bool CheckMessageFolder(std::string& error);

std::optional<HostMessage> ParseHostMessage(std::string_view datagram);
std::string FormatHostMessage(const HostMessage& message);

// Never blocks: false at once when the handle is 0, has no socket, nobody
// reads it or its queue is full.
bool PostHostMessage(int64_t handle, const HostMessage& message);

class HostMessageSocket {
 public:
  // Binds the socket for `handle` (mode 0600), replacing a stale one.
  static std::unique_ptr<HostMessageSocket> Bind(int64_t handle, std::string& error);
  ~HostMessageSocket();
  HostMessageSocket(const HostMessageSocket&) = delete;
  HostMessageSocket& operator=(const HostMessageSocket&) = delete;

  int Fd() const { return fd_; }
  int64_t Handle() const { return handle_; }
  const std::string& Path() const { return path_; }

  // Takes every waiting datagram without blocking. Datagrams that are not
  // messages are handed to `onMalformed` and dropped.
  std::vector<HostMessage> ReceiveAll(const std::function<void(const std::string&)>& onMalformed);
  // Waits up to `timeoutMs` for one message (malformed ones are skipped).
  std::optional<HostMessage> Receive(double timeoutMs, const std::function<void(const std::string&)>& onMalformed = {});

 private:
  std::optional<std::string> ReadDatagram();
  HostMessageSocket(int fd, int64_t handle, std::string path) : fd_(fd), handle_(handle), path_(std::move(path)) {}
  int fd_;
  int64_t handle_;
  std::string path_;
};

}  // namespace platform
