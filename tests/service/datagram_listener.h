#pragma once
// A Unix datagram socket that stands in for a systemd socket (the notify
// socket, the journal's): every datagram it gets, with when it came.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

namespace testing_support {

class DatagramListener {
 public:
  using Clock = std::chrono::steady_clock;
  struct Datagram {
    std::string text;
    Clock::time_point at;
  };

  explicit DatagramListener(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    unlink(path.c_str());
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // The journal's client sends larger entries than the default allows.
    int size = 1 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~DatagramListener() {
    close(fd_);
    unlink(path_.c_str());
  }
  DatagramListener(const DatagramListener&) = delete;
  DatagramListener& operator=(const DatagramListener&) = delete;

  bool Bound() const { return bound_; }
  const std::string& Path() const { return path_; }

  std::optional<Datagram> Receive(int ms) {
    pollfd wait{fd_, POLLIN, 0};
    if (poll(&wait, 1, ms) <= 0) return std::nullopt;
    std::string buffer(1 << 16, '\0');
    ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return Datagram{buffer, Clock::now()};
  }
  // The first datagram holding `part` within `ms`; the others are skipped.
  std::optional<Datagram> ReceiveHolding(const std::string& part, int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      auto datagram = Receive(static_cast<int>(std::max<long>(1, left)));
      if (datagram && datagram->text.find(part) != std::string::npos) return datagram;
    }
    return std::nullopt;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace testing_support
