#pragma once
// Listening TCP sockets for a "host:port" address, opened the same way by a
// server and by the --check that vouches for it, so that both agree. The
// host is an IPv4 address, a bracketed IPv6 address ([::1]) or a name; a
// name is served on every address it resolves to.
#include <string>
#include <vector>

namespace platform {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 address
  std::string port;
};

// "host:port" taken apart, the port 0 to 65535: true, else false with the
// reason.
bool SplitHostPort(const std::string& text, HostPort& parts, std::string& reason);

class ListeningSockets {
 public:
  // Binds and listens on every address of `hostPort`, non-blocking. An
  // address the machine lacks is passed over while another one is served;
  // any other failure (a port another program holds) fails the whole, and
  // the result is empty with the reason in `error`. Port 0: one the system
  // chooses, the same on every address.
  static ListeningSockets Open(const std::string& hostPort, std::string& error);

  ListeningSockets() = default;
  ~ListeningSockets();
  ListeningSockets(ListeningSockets&& other) noexcept;
  ListeningSockets& operator=(ListeningSockets&& other) noexcept;
  ListeningSockets(const ListeningSockets&) = delete;
  ListeningSockets& operator=(const ListeningSockets&) = delete;

  bool Empty() const { return fds_.empty(); }
  const std::vector<int>& Fds() const { return fds_; }
  int Port() const { return port_; }

 private:
  void CloseAll();
  std::vector<int> fds_;
  int port_ = 0;
};

}  // namespace platform
