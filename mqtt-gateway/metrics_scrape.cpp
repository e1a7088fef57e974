/*
 * Fetches a program's metrics text with a plain HTTP/1.0 GET, either blocking or on a thread of
 * its own. FetchMetrics connects, sends and reads on one non-blocking socket, with one deadline
 * across all of these steps. It gives up early once the cancel descriptor turns readable.
 * MetricsScraper pairs mutex-guarded flags with two wake events: Start wakes Run, Run fetches and
 * signals done_, and the owner polls WakeFd and then calls Take. Only one scrape can be requested,
 * running or awaiting Take at a time.
 */
#include "mqtt-gateway/metrics_scrape.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/listen_address.h"

namespace mqtt_gateway {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Room for the status line and headers beside the body.
constexpr size_t kLargestHead = 16 * 1024;

enum class Wait { Ready, TimedOut, Cancelled };

// Polls with what remains of the deadline, recomputed after each EINTR. A readable cancel
// descriptor wins over readiness, and a poll error counts as a timeout. With cancelFd below 0,
// only fd is polled.
Wait WaitFor(int fd, short events, SteadyTime deadline, int cancelFd) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Wait::TimedOut;
    pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
    int n = poll(fds, cancelFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Wait::TimedOut;
    if (cancelFd >= 0 && (fds[1].revents & POLLIN) != 0) return Wait::Cancelled;
    // Errors and hang-ups also count as ready, so the caller meets them through SO_ERROR, send or
    // recv.
    if (fds[0].revents != 0) return Wait::Ready;
  }
}

// Owns one descriptor and closes it on every return from FetchMetrics after the connect.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

ScrapeResult Failed(std::string reason) { return {false, {}, std::move(reason)}; }

std::string TimedOutReason(const FetchLimits& limits) {
  return "no answer within " + std::to_string(limits.totalMs) + " ms";
}

// A connected socket to one of the addresses of `parts`, or -1 with the reason.
int Connect(const platform::HostPort& parts, SteadyTime deadline, int cancelFd, const FetchLimits& limits,
            std::string& reason) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // AI_NUMERICSERV requires the port to be digits, so no service name is looked up.
  if (int failure = getaddrinfo(parts.host.c_str(), parts.port.c_str(), &hints, &found); failure != 0) {
    reason = parts.host + " cannot be resolved: " + gai_strerror(failure);
    return -1;
  }
  int connected = -1;
  // Tries the resolved addresses in order until one connects; the reason left behind is that of
  // the last failure.
  for (addrinfo* at = found; at != nullptr && connected < 0; at = at->ai_next) {
    int fd = socket(at->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      reason = std::string("no socket: ") + std::strerror(errno);
      continue;
    }
    // A non-blocking connect normally reports EINPROGRESS. Once POLLOUT arrives, SO_ERROR holds
    // the outcome, where 0 means connected.
    int failure = connect(fd, at->ai_addr, at->ai_addrlen) == 0 ? 0 : errno;
    if (failure == EINPROGRESS) {
      Wait waited = WaitFor(fd, POLLOUT, deadline, cancelFd);
      socklen_t length = sizeof failure;
      if (waited == Wait::Ready) {
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) failure = errno;
      } else {
        reason = waited == Wait::Cancelled ? "stopped" : TimedOutReason(limits);
        close(fd);
        break;  // the time is spent: no other address gets a turn
      }
    }
    if (failure == 0) {
      connected = fd;
    } else {
      reason = std::string("cannot connect: ") + std::strerror(failure);
      close(fd);
    }
  }
  freeaddrinfo(found);
  return connected;
}

// The status is read from bytes 9 to 11 of a line such as "HTTP/1.0 200 OK", and the size check
// keeps that substr inside the text. The body starts after the first blank line, CRLF first and
// bare LF second.
ScrapeResult BodyOf(const std::string& response, const FetchLimits& limits) {
  if (response.rfind("HTTP/1.", 0) != 0 || response.size() < 12) return Failed("the answer is no HTTP");
  std::string status = response.substr(9, 3);
  if (status != "200") return Failed("the answer is HTTP " + status + ", not 200");
  size_t headEnd = response.find("\r\n\r\n");
  size_t bodyStart = headEnd == std::string::npos ? std::string::npos : headEnd + 4;
  if (headEnd == std::string::npos) {
    headEnd = response.find("\n\n");
    bodyStart = headEnd == std::string::npos ? std::string::npos : headEnd + 2;
  }
  if (bodyStart == std::string::npos) return Failed("the answer ends within its head");
  std::string body = response.substr(bodyStart);
  if (body.size() > limits.largestBody) {
    return Failed("the answer is over " + std::to_string(limits.largestBody) + " bytes");
  }
  return {true, std::move(body), {}};
}

}  // namespace

ScrapeResult FetchMetrics(const std::string& address, const FetchLimits& limits, int cancelFd) {
  // This one deadline bounds every wait in connect, send and receive together.
  SteadyTime deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.totalMs);
  platform::HostPort parts;
  std::string reason;
  if (!platform::SplitHostPort(address, parts, reason)) return Failed(address + ": " + reason);
  int fd = Connect(parts, deadline, cancelFd, limits, reason);
  if (fd < 0) return Failed(reason);
  Socket socket(fd);

  // With HTTP/1.0, the server closing the connection marks the end of the body, so neither
  // Content-Length nor chunking is parsed.
  std::string request = "GET /metrics HTTP/1.0\r\nHost: " + address + "\r\nAccept: text/plain\r\n\r\n";
  for (size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; EAGAIN waits for room within the
    // deadline.
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Wait waited = WaitFor(fd, POLLOUT, deadline, cancelFd);
      if (waited == Wait::Ready) continue;
      return Failed(waited == Wait::Cancelled ? "stopped" : TimedOutReason(limits));
    }
    return Failed(std::string("cannot send the request: ") + std::strerror(errno));
  }

  std::string response;
  // The cap is the body limit plus 16 KiB for the head (4 MiB + 16 KiB by default), so reading
  // stops early; BodyOf then checks the body alone.
  const size_t largestResponse = limits.largestBody + kLargestHead;
  char buffer[65536];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      response.append(buffer, static_cast<size_t>(n));
      if (response.size() > largestResponse) {
        return Failed("the answer is over " + std::to_string(limits.largestBody) + " bytes");
      }
      continue;
    }
    if (n == 0) break;  // HTTP/1.0: the server closes after the body
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      Wait waited = WaitFor(fd, POLLIN, deadline, cancelFd);
      if (waited == Wait::Ready) continue;
      return Failed(waited == Wait::Cancelled ? "stopped" : TimedOutReason(limits));
    }
    return Failed(std::string("cannot read the answer: ") + std::strerror(errno));
  }
  return BodyOf(response, limits);
}

// thread_ is declared last, so the thread starts only after every member it uses is built; it then
// sleeps until Start or the destructor wakes it.
MetricsScraper::MetricsScraper(std::string address, FetchLimits limits)
    : address_(std::move(address)), limits_(limits), thread_([this] { Run(); }) {}

// stopping_ is set under the lock so that Run sees it after its wait. cancel_ makes a fetch under
// way return "stopped" at its next wait; Run then finds stopping_ and returns, which lets join
// finish.
MetricsScraper::~MetricsScraper() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cancel_.Signal();
  wanted_.notify_one();
  thread_.join();
}

// Refuses while a request is pending, a fetch runs or a result awaits Take, so no second request
// ever queues behind a slow program.
bool MetricsScraper::Start() {
  {
    std::lock_guard lock(mutex_);
    if (requested_ || running_ || finished_) return false;
    requested_ = true;
  }
  wanted_.notify_one();
  return true;
}

// done_ is cleared and the result moved out under the same lock Run signals under, so the two stay
// in step; with no result, Take returns nullopt.
std::optional<ScrapeResult> MetricsScraper::Take() {
  std::lock_guard lock(mutex_);
  done_.Clear();
  std::optional<ScrapeResult> result = std::move(finished_);
  finished_.reset();
  return result;
}

void MetricsScraper::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // The lock is dropped for the fetch, so Start, Take and the destructor never wait on a slow
    // program.
    wanted_.wait(lock, [this] { return requested_ || stopping_; });
    if (stopping_) return;
    requested_ = false;
    running_ = true;
    lock.unlock();
    ScrapeResult result = FetchMetrics(address_, limits_, cancel_.Fd());
    lock.lock();
    running_ = false;
    finished_ = std::move(result);
    done_.Signal();
  }
}

}  // namespace mqtt_gateway
