/*
 * One thread polls a stop descriptor, the listening sockets and every open connection. Each
 * connection reads its request head, gets an answer built once, writes it out, and is closed.
 * Connections sit in a map keyed by fd, which only that thread touches while it runs; the
 * destructor signals stop, joins the thread, then closes what is left. Each connection has a
 * deadline, and the poll timeout follows the nearest one, so a late connection is closed.
 * maxConnections caps the map; when it is full, the oldest connection still reading gives way to a
 * newcomer.
 */
#include "platform/metrics/scrape_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace platform {

namespace {
constexpr char kMetricsType[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr size_t kReadPerRound = 4096;
}  // namespace

ScrapeServer::ScrapeServer(ListeningSockets listeners, std::function<std::string()> metricsText, ScrapeLimits limits)
    : listeners_(std::move(listeners)), metricsText_(std::move(metricsText)), limits_(limits) {
  // The thread starts in the constructor body, after the initializer list has set the listeners,
  // the text function and the limits.
  thread_ = std::thread([this] { Run(); });
}

ScrapeServer::~ScrapeServer() {
  stop_.Signal();
  if (thread_.joinable()) thread_.join();
  // Closed after the join, so the thread no longer uses these descriptors.
  for (const auto& [fd, connection] : connections_) close(fd);
}

void ScrapeServer::Close(int fd) {
  close(fd);
  connections_.erase(fd);
}

void ScrapeServer::Accept(int listener) {
  // At most a full set per round, so a storm of connections cannot hold the loop.
  for (size_t taken = 0; taken < limits_.maxConnections; ++taken) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // When the map is full and every connection is already writing, the newcomer is closed at
    // once.
    if (connections_.size() >= limits_.maxConnections && !MakeRoom()) {
      close(fd);
      continue;
    }
    Connection& connection = connections_[fd];
    connection.arrived = Clock::now();
    // A new connection has requestMs to deliver its head.
    connection.deadline = connection.arrived + std::chrono::milliseconds(limits_.requestMs);
  }
}

// Only connections with no answer yet can be dropped; one that is writing keeps its place. Returns
// false when none is reading.
bool ScrapeServer::MakeRoom() {
  auto oldest = connections_.end();
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (!it->second.answer.empty()) continue;
    if (oldest == connections_.end() || it->second.arrived < oldest->second.arrived) oldest = it;
  }
  if (oldest == connections_.end()) return false;
  Close(oldest->first);
  return true;
}

// Maps the head to a status: 431, 400, 405 for any method but GET or HEAD, 404, then 200. HEAD
// gets headers only for 404 and 200.
std::string ScrapeServer::Answer(const HttpRequestHead& head, HttpRequestHead::Result result) {
  if (result == HttpRequestHead::Result::TooLarge) {
    return HttpResponse(431, "Request Header Fields Too Large", "text/plain", "request head too large\n");
  }
  if (result == HttpRequestHead::Result::Malformed) return HttpResponse(400, "Bad Request", "text/plain", "bad request\n");
  bool get = head.Method() == "GET";
  if (!get && head.Method() != "HEAD") return HttpResponse(405, "Method Not Allowed", "text/plain", "GET /metrics\n");
  if (head.Path() != "/metrics") return HttpResponse(404, "Not Found", "text/plain", "the metrics are at /metrics\n", get);
  // The collect function runs here, once per scrape of /metrics.
  return HttpResponse(200, "OK", kMetricsType, metricsText_(), get);
}

bool ScrapeServer::Read(int fd, Connection& connection) {
  char buffer[kReadPerRound];
  ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  if (n == 0) return false;  // gone before its request was whole
  // A transient error keeps the connection; any other error closes it.
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (!connection.answer.empty()) return true;  // what follows the request is not looked at
  auto result = connection.head.Feed(std::string_view(buffer, static_cast<size_t>(n)));
  if (result == HttpRequestHead::Result::NeedMore) return true;
  connection.answer = Answer(connection.head, result);
  // The answer gets a fresh requestMs to be taken.
  connection.deadline = Clock::now() + std::chrono::milliseconds(limits_.requestMs);
  // Writes at once rather than waiting for the next poll.
  return Write(fd, connection);
}

bool ScrapeServer::Write(int fd, Connection& connection) {
  // MSG_NOSIGNAL makes a peer that is gone give EPIPE instead of raising SIGPIPE.
  ssize_t sent = send(fd, connection.answer.data(), connection.answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  // After a partial send, the rest waits for POLLOUT.
  connection.answer.erase(0, static_cast<size_t>(sent));
  if (!connection.answer.empty()) return true;
  // All written: the end of the answer is the end of the connection. What
  // the client sent beyond its request is read away first, so that closing
  // does not reset the connection under an answer it has not read yet.
  shutdown(fd, SHUT_WR);
  char sink[kReadPerRound];
  while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  return false;
}

void ScrapeServer::Run() {
  for (;;) {
    // fds[0] is the stop descriptor, then the listeners; connections start at firstConnection.
    std::vector<pollfd> fds{{stop_.Fd(), POLLIN, 0}};
    for (int listener : listeners_.Fds()) fds.push_back({listener, POLLIN, 0});
    size_t firstConnection = fds.size();
    auto nearest = Clock::time_point::max();
    for (const auto& [fd, connection] : connections_) {
      // A reading connection waits for input, a writing one for room to send.
      fds.push_back({fd, static_cast<short>(connection.answer.empty() ? POLLIN : POLLOUT), 0});
      nearest = std::min(nearest, connection.deadline);
    }
    int timeout = -1;
    if (nearest != Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nearest - Clock::now()).count();
      // One millisecond is added so poll does not wake just before the deadline; the result is
      // clamped to 0..60000. For example, 250.4 ms left becomes 250, then 251.
      timeout = static_cast<int>(std::clamp<long long>(left + 1, 0, 60000));
    }
    // Any poll error other than EINTR ends the thread.
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
    // Any event on the stop descriptor ends the loop.
    if (fds[0].revents != 0) return;
    for (size_t i = 1; i < firstConnection; ++i) {
      if (fds[i].revents != 0) Accept(fds[i].fd);
    }
    // One `now` for the whole round, compared with each deadline.
    auto now = Clock::now();
    for (size_t i = firstConnection; i < fds.size(); ++i) {
      auto found = connections_.find(fds[i].fd);
      if (found == connections_.end()) continue;  // made room for a newcomer this round
      Connection& connection = found->second;
      bool keep = true;
      // Writing takes precedence: a connection with an answer only sends.
      if ((fds[i].revents & POLLOUT) != 0) {
        keep = Write(fds[i].fd, connection);
      } else if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        keep = Read(fds[i].fd, connection);
      }
      // A head that does not arrive in time, or an answer not taken: closed.
      if (keep && connection.deadline <= now) keep = false;
      if (!keep) Close(fds[i].fd);
    }
  }
}

}  // namespace platform
