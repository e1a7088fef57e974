/*
 * Turns "host:port" text into listening, non-blocking TCP sockets. SplitHostPort checks the text.
 * Open resolves the host with getaddrinfo, keeps one copy of each distinct address and binds them
 * in order. The first socket that binds fixes the port for every later address, so port 0 gives
 * one system-chosen port on all of them. An address the machine lacks is skipped; any other
 * failure returns an empty object, and the local set's destructor closes whatever was already
 * open. The object owns its descriptors: destruction and move-assignment close them, and a move
 * leaves the source with none.
 */
#include "platform/listen_address.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

namespace platform {

namespace {
// How many established connections the kernel queues on each socket before they are accepted.
constexpr int kListenBacklog = 64;

// "127.0.0.1 port 9101", "[::1] port 9101": the address as a person reads it.
std::string Shown(const sockaddr* address, socklen_t length) {
  char host[NI_MAXHOST] = "?";
  char port[NI_MAXSERV] = "?";
  // The numeric flags stop any name lookup, so the text is the literal address and port number.
  getnameinfo(address, length, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
  // Appended piece by piece: GCC 12 at -O3 takes "[" + std::string for an
  // overlapping copy (-Wrestrict) and the release build treats that as an error.
  std::string text;
  // Only IPv6 is bracketed, the same form SplitHostPort takes back.
  bool bracketed = address->sa_family == AF_INET6;
  if (bracketed) text += '[';
  text += host;
  if (bracketed) text += ']';
  text += " port ";
  text += port;
  return text;
}

// Writes the port in network byte order into the family's own field; any other family is left
// untouched.
void SetPort(sockaddr* address, int port) {
  if (address->sa_family == AF_INET) reinterpret_cast<sockaddr_in*>(address)->sin_port = htons(static_cast<uint16_t>(port));
  if (address->sa_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(address)->sin6_port = htons(static_cast<uint16_t>(port));
  }
}

// Reads back the port the kernel gave, or 0 when getsockname fails; anything not IPv4 is read as
// IPv6.
int BoundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

// The machine has no such address (an IPv6 address without IPv6, say).
bool AddressMissing(int error) { return error == EADDRNOTAVAIL || error == EAFNOSUPPORT; }
}  // namespace

bool SplitHostPort(const std::string& text, HostPort& parts, std::string& reason) {
  // Splits at the last colon, so an IPv6 address keeps its own colons: "[::1]:9101" gives host
  // "::1" and port "9101", while "::1:9101" leaves "::1" unbracketed and is refused below.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    reason = "not host:port";
    return false;
  }
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  // Brackets are removed only when both are there; "[::1" still holds colons and is refused.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    reason = "an IPv6 address goes in brackets: [::1]:9101";
    return false;
  }
  // Catches ":9101" and "[]:9101".
  if (host.empty()) {
    reason = "no host before the port";
    return false;
  }
  for (char c : host) {
    // A colon can only remain here from a bracketed host, because unbracketed colons were already
    // refused.
    bool allowed = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == ':' || c == '_';
    if (!allowed) {
      reason = "the host holds a character no address has";
      return false;
    }
  }
  // At most five digits, checked before stol, so stol never sees a sign, a letter or an
  // overflowing number; "65536" passes this check but fails the bound.
  bool digits = !port.empty() && port.size() <= 5;
  for (char c : port) digits = digits && c >= '0' && c <= '9';
  if (!digits || std::stol(port) > 65535) {
    reason = "the port is no number from 0 to 65535";
    return false;
  }
  parts = {host, port};
  return true;
}

ListeningSockets ListeningSockets::Open(const std::string& hostPort, std::string& error) {
  HostPort parts;
  if (!SplitHostPort(hostPort, parts, error)) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;  // no AI_ADDRCONFIG: it hides ::1 on a machine with IPv6 loopback only
  addrinfo* found = nullptr;
  if (int failure = getaddrinfo(parts.host.c_str(), parts.port.c_str(), &hints, &found); failure != 0) {
    error = parts.host + " cannot be resolved: " + gai_strerror(failure);
    return {};
  }
  std::vector<std::pair<sockaddr_storage, socklen_t>> addresses;
  // Drops byte-identical duplicates from the resolver. A second bind of the same address would end
  // in EADDRINUSE and fail the whole open.
  for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
    bool seen = false;
    for (const auto& [address, length] : addresses) {
      seen = seen || (length == at->ai_addrlen && std::memcmp(&address, at->ai_addr, length) == 0);
    }
    // An address longer than sockaddr_storage would not fit the copy, so it is skipped.
    if (seen || at->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage copy{};
    std::memcpy(&copy, at->ai_addr, at->ai_addrlen);
    addresses.emplace_back(copy, at->ai_addrlen);
  }
  freeaddrinfo(found);

  ListeningSockets sockets;
  std::string missing;
  for (auto& [address, length] : addresses) {
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if (sockets.port_ != 0) SetPort(raw, sockets.port_);  // port 0: the one the first address got
    int fd = socket(raw->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Holds the errno of the first step that failed; 0 means the socket is listening.
    int failure = fd < 0 ? errno : 0;
    if (fd >= 0) {
      int on = 1;
      // SO_REUSEADDR lets a restarted program bind the port while old connections on it are still
      // in TIME_WAIT.
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      // A name with both kinds of address: each IPv6 socket keeps to IPv6,
      // so that it does not take the IPv4 port from its sibling.
      if (raw->sa_family == AF_INET6 && addresses.size() > 1) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      // When bind fails, listen is not reached, so errno is bind's.
      if (bind(fd, raw, length) != 0 || listen(fd, kListenBacklog) != 0) failure = errno;
    }
    if (failure == 0) {
      sockets.fds_.push_back(fd);
      if (sockets.port_ == 0) sockets.port_ = BoundPort(fd);
      continue;
    }
    if (fd >= 0) close(fd);
    std::string why = "cannot listen on " + Shown(raw, length) + ": " + std::strerror(failure);
    if (failure == EADDRINUSE) why += " (another program holds the port)";
    // Returning here destroys `sockets`, which closes the descriptors already opened.
    if (!AddressMissing(failure)) {
      error = why;
      return {};
    }
    // Only the last missing address is kept; it is reported only if nothing at all could be
    // served.
    missing = why;
  }
  if (sockets.Empty()) {
    // With nothing missing, an empty result means the resolver gave no usable address.
    error = missing.empty() ? parts.host + " names no address" : missing;
    return {};
  }
  return sockets;
}

ListeningSockets::~ListeningSockets() { CloseAll(); }

// The source is left with no descriptors, so its destructor closes nothing.
ListeningSockets::ListeningSockets(ListeningSockets&& other) noexcept
    : fds_(std::exchange(other.fds_, {})), port_(other.port_) {}

ListeningSockets& ListeningSockets::operator=(ListeningSockets&& other) noexcept {
  if (this != &other) {
    // The target's own sockets are closed before it takes the other's; a self-move is a no-op.
    CloseAll();
    fds_ = std::exchange(other.fds_, {});
    port_ = other.port_;
  }
  return *this;
}

void ListeningSockets::CloseAll() {
  for (int fd : fds_) close(fd);
  fds_.clear();
}

}  // namespace platform
