#include "tools/chaos/server_clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "tools/chaos/history.h"

namespace chaos {

namespace {

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads up to `want` bytes within `ms`; fewer when the peer closes.
std::string Receive(int fd, size_t want, int ms) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (got.size() < want) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    pollfd in{fd, POLLIN, 0};
    if (poll(&in, 1, left) <= 0) break;
    char buffer[64];
    ssize_t n = recv(fd, buffer, std::min(sizeof buffer, want - got.size()), 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

std::string Exchange(int terminal) {
  char message[8];
  std::snprintf(message, sizeof message, "%03d", terminal % 1000);
  return Cat("0005kitch0003", message);
}

const std::string kOk = "OK" + std::string(14, ' ');

bool GoodExchange(int port, int terminal) {
  int fd = Connect(port);
  if (fd < 0) return false;
  bool ok = SendAll(fd, Exchange(terminal)) && Receive(fd, kOk.size(), 3000) == kOk;
  close(fd);
  return ok;
}

}  // namespace

ClientOutcome RunServerClients(int port, const std::string& kind, int terminal) {
  ClientOutcome out;
  std::vector<int> held;
  if (kind == "bad-length") {
    int fd = Connect(port);
    if (fd >= 0) {
      SendAll(fd, "00x5kitch");
      // The server closes a connection whose length is no number.
      bool closed = Receive(fd, 1, 3000).empty();
      out.detail = closed ? "bad length closed; " : "bad length answered; ";
      close(fd);
    }
  } else if (kind == "partial") {
    int fd = Connect(port);
    if (fd >= 0) {
      SendAll(fd, "0005ki");
      close(fd);
    }
    out.detail = "half an exchange, then gone; ";
  } else if (kind == "idle") {
    for (int i = 0; i < 5; ++i) {
      int fd = Connect(port);
      if (fd >= 0) held.push_back(fd);
    }
    out.detail = "five idle connections; ";
  } else if (kind == "flood-256") {
    // Complete exchanges that then stay open and idle.
    for (int i = 0; i < 260; ++i) {
      int fd = Connect(port);
      if (fd < 0) break;
      if (SendAll(fd, Exchange(terminal))) Receive(fd, kOk.size(), 200);
      held.push_back(fd);
    }
    out.detail = Cat(held.size(), " connections left idle after an exchange; ");
  }
  out.ok = GoodExchange(port, terminal);
  out.detail = Cat("good exchange ", out.ok ? "answered" : "NOT answered", " after: ", out.detail.empty() ? "nothing" : out.detail);
  if (kind == "good") out.detail = out.ok ? "good exchange answered" : "good exchange NOT answered";
  for (int fd : held) close(fd);
  return out;
}

}  // namespace chaos
