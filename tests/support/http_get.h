#pragma once
// A plain HTTP GET over loopback, for scraping a program's /metrics.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace testing_support {

// The body of http://<host>:<port><path> (host a numeric address, "::1"
// too), or nothing when it could not be had within `ms`.
inline std::optional<std::string> HttpGetAt(const std::string& host, int port, const std::string& path, int ms = 3000) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (inet_pton(AF_INET6, host.c_str(), &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr) == 1) {
    address.ss_family = AF_INET6;
    reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in6);
  } else if (inet_pton(AF_INET, host.c_str(), &reinterpret_cast<sockaddr_in*>(&address)->sin_addr) == 1) {
    address.ss_family = AF_INET;
    reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in);
  } else {
    return std::nullopt;
  }
  int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    close(fd);
    return std::nullopt;
  }
  std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return std::nullopt;
  }
  std::string response;
  char buffer[65536];
  for (;;) {
    pollfd in{fd, POLLIN, 0};
    if (poll(&in, 1, ms) <= 0) break;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    response.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  size_t body = response.find("\r\n\r\n");
  if (response.rfind("HTTP/1.", 0) != 0 || response.find(" 200 ") == std::string::npos || body == std::string::npos) {
    return std::nullopt;
  }
  return response.substr(body + 4);
}

// The body of http://127.0.0.1:<port><path>, or nothing when it could not
// be had within `ms`.
inline std::optional<std::string> HttpGet(int port, const std::string& path, int ms = 3000) {
  return HttpGetAt("127.0.0.1", port, path, ms);
}

// The value of one sample line ("name{labels} value"), or nothing.
inline std::optional<double> SampleValue(const std::string& exposition, const std::string& series) {
  size_t at = 0;
  while ((at = exposition.find(series + " ", at)) != std::string::npos) {
    if (at == 0 || exposition[at - 1] == '\n') {
      size_t start = at + series.size() + 1;
      return std::stod(exposition.substr(start, exposition.find('\n', start) - start));
    }
    ++at;
  }
  return std::nullopt;
}

}  // namespace testing_support
