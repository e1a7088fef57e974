#pragma once
// A TCP client of our own on the loopback, blocking, with a time limit on
// every read: the other end of a program's message server in tests.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace testing_support {

class LoopbackClient {
 public:
  explicit LoopbackClient(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~LoopbackClient() { close(fd_); }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool Connected() const { return connected_; }
  // Whether the server has closed the connection by now (no waiting).
  bool Closed() {
    pollfd in{fd_, POLLIN, 0};
    char byte;
    return poll(&in, 1, 0) > 0 && recv(fd_, &byte, 1, MSG_PEEK) == 0;
  }
  void Send(const std::string& bytes) { [[maybe_unused]] ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // What arrives within `ms`; "<closed>" when the server closed first.
  std::string Read(size_t want, int ms) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < want) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      pollfd in{fd_, POLLIN, 0};
      if (left <= 0 || poll(&in, 1, left) <= 0) break;
      char buffer[256];
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return got + "<closed>";
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_;
  bool connected_ = false;
};

}  // namespace testing_support
