/*
 * Plays clients of rovan's message server and of a metrics endpoint over loopback TCP, some
 * well-behaved and some not, and reads per-line numbers back from a metrics scrape. Connect,
 * SendAll and Receive are the blocking primitives the one-shot clients share. Exchange builds the
 * one frame every client sends, and kOk is the only reply that counts as an answer.
 * RunServerClients plays one misbehaviour, then uses GoodExchange to check that a fresh connection
 * is still served. RunBackgroundClient instead runs on its caller's thread until the shared stop
 * flag is set. Scrape and MetricForLine together turn a GET /metrics into a sum for one line.
 */
#include "tools/chaos/server_clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tools/chaos/history.h"

namespace chaos {

namespace {

// Returns -1 on any failure and leaves no socket open, so callers only test for a negative value
// and need no cleanup.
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

// Loops because send may accept only part of the bytes. MSG_NOSIGNAL makes a peer that has closed
// give an error return instead of a SIGPIPE that would end the runner. A return of zero counts as
// failure as well.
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
  // Each pass works out the time left from one fixed deadline, so the whole wait stays within `ms`
  // however many partial reads arrive. recv asks only for the bytes still wanted, so the result
  // never exceeds `want`.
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

// The frame is the literal prefix followed by the terminal number as three digits, taken modulo
// 1000. Terminal 7 gives "0005kitch0003007", a 16-byte frame, and terminal 1234 ends in "234". The
// 8-byte buffer holds those three digits and the terminator.
std::string Exchange(int terminal) {
  char message[8];
  std::snprintf(message, sizeof message, "%03d", terminal % 1000);
  return Cat("0005kitch0003", message);
}

// 16 bytes in all: a good exchange must receive exactly these, and nothing else counts as an
// answer.
const std::string kOk = "OK" + std::string(14, ' ');

// Works byte by byte; the cast to unsigned char keeps tolower defined for bytes above 127.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Opens a fresh connection on each call, so it checks that the server still accepts and answers
// new clients while others misbehave. It fails on a refused connect, a short send, or any reply
// other than kOk within `ms`.
bool GoodExchange(int port, int terminal, int ms) {
  int fd = Connect(port);
  if (fd < 0) return false;
  bool ok = SendAll(fd, Exchange(terminal)) && Receive(fd, kOk.size(), ms) == kOk;
  close(fd);
  return ok;
}

// Keeps one non-blocking connection at a time and polls every 50 ms, so a set stop flag is seen
// within about that long. A refused connect is retried after 50 ms. `made` counts connections, and
// `sent` counts the bytes the kernel accepted across all of them.
std::string RunBackgroundClient(int port, const std::string& kind, int terminal, const std::atomic<bool>& stop) {
  int made = 0;
  size_t sent = 0;
  int fd = -1;
  std::string pending;
  while (!stop) {
    if (fd < 0) {
      fd = Connect(port);
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      ++made;
      // The headers never end with a blank line, so the server waits on a request that is never
      // finished. It is queued once per connection and never topped up.
      if (kind == "http-half") pending = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: chaos";
    }
    // Enough queued that the server's socket never runs dry between reads.
    if (kind == "stream" && pending.size() < 64 * 1024) {
      // Each top-up adds 4096 frames of 16 bytes, 64 KiB, whenever less than 64 KiB is queued.
      for (int i = 0; i < 4096; ++i) pending += Exchange(terminal);
    }
    // POLLOUT is asked only while bytes wait to go out. Otherwise a writable socket would wake
    // poll at once on every pass. A poll error ends the client.
    pollfd io{fd, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
    if (poll(&io, 1, 50) < 0) break;
    bool gone = (io.revents & (POLLERR | POLLHUP)) != 0;
    // Replies are read as fast as they come: a client that leaves them
    // unread is closed by the server, which is not what this one plays.
    for (int reads = 0; (io.revents & POLLIN) != 0 && reads < 64 && !gone; ++reads) {
      // The 64 KiB buffer is kept off the stack and is thread_local, so clients running at the
      // same time do not share it.
      static thread_local char buffer[65536];
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // A return of 0 (the peer closed) or a hard error marks the connection gone. The 64-read cap
      // per pass leaves the send below its turn.
      gone = n <= 0;
    }
    if (!gone && (io.revents & POLLOUT) != 0 && !pending.empty()) {
      // On a non-blocking socket a partial send is normal: only the accepted prefix is counted and
      // erased, and the rest waits for the next POLLOUT.
      ssize_t n = send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        pending.erase(0, static_cast<size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        gone = true;
      }
    }
    // Queued bytes are dropped with the socket. The next pass reconnects, and for http-half it
    // queues the half request again.
    if (gone) {
      close(fd);
      fd = -1;
      pending.clear();
    }
  }
  if (fd >= 0) close(fd);
  // Exchanges are the bytes sent divided by the frame size, so an exchange only partly sent is not
  // counted; 100 bytes at 16 per frame reports 6.
  return kind == "stream" ? Cat("streamed ", sent / Exchange(terminal).size(), " exchanges on ", made, " connections")
                          : Cat("held half a request on ", made, " connections");
}

// Reads until the peer closes (the request asks for Connection: close), the deadline passes or an
// error occurs. Only a 200 status with a complete header block counts, and when Content-Length
// appears among the headers the body must hold at least that many bytes.
std::optional<std::string> Scrape(int port, int ms) {
  int fd = Connect(port);
  if (fd < 0) return std::nullopt;
  std::string reply;
  if (SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) break;
      pollfd in{fd, POLLIN, 0};
      if (poll(&in, 1, left) <= 0) break;
      char buffer[4096];
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  size_t body = reply.find("\r\n\r\n");
  if (reply.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos) return std::nullopt;
  // Complete only when the length announced has come.
  size_t length = Lower(reply).find("content-length:");
  if (length != std::string::npos && length < body) {
    // The offset plus 15 skips the 15 characters of "content-length:"; strtoul skips the blanks
    // before the number.
    size_t want = static_cast<size_t>(std::strtoul(reply.c_str() + length + 15, nullptr, 10));
    // reply.size() - body - 4 is the number of body bytes after the blank line.
    if (reply.size() - body - 4 < want) return std::nullopt;
  }
  return reply.substr(body + 4);
}

// Goes through the text one row at a time. A row counts when it starts with the metric name
// directly followed by "{" and its labels, up to the first "}", contain the quoted line name in
// any case. The numbers after "}" are summed: rows ending in 10 and 5 give 15. The result is
// nullopt only when no row matched, which keeps "no series" apart from a series at 0.
std::optional<double> MetricForLine(const std::string& text, const std::string& metric, const std::string& line) {
  std::optional<double> sum;
  std::string wanted = Lower("\"" + line + "\"");
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string row = text.substr(at, end - at);
    at = end + 1;
    // Requiring "{" right after the name leaves out series with no labels and metrics whose names
    // only begin with `metric`.
    if (row.rfind(metric + "{", 0) != 0) continue;
    size_t close = row.find('}');
    if (close == std::string::npos || Lower(row.substr(0, close)).find(wanted) == std::string::npos) continue;
    // value_or(0) starts the sum at zero on the first matching row.
    sum = sum.value_or(0) + std::strtod(row.c_str() + close + 1, nullptr);
  }
  return sum;
}

// Each kind misbehaves first and then runs the good exchange. Sockets in `held` stay open until
// that check is done, so the server carries them while it answers. A kind not listed here, "good"
// among them, does only the good exchange.
ClientOutcome RunServerClients(int port, const std::string& kind, int terminal) {
  ClientOutcome out;
  std::vector<int> held;
  if (kind == "bad-length") {
    int fd = Connect(port);
    if (fd >= 0) {
      // The length field holds a non-digit, so it cannot be read as a number.
      SendAll(fd, "00x5kitch");
      // The server closes a connection whose length is no number.
      bool closed = Receive(fd, 1, 3000).empty();
      out.detail = closed ? "bad length closed; " : "bad length answered; ";
      close(fd);
    }
  } else if (kind == "partial") {
    int fd = Connect(port);
    if (fd >= 0) {
      // A length prefix and two body bytes, then the connection is dropped at once.
      SendAll(fd, "0005ki");
      close(fd);
    }
    out.detail = "half an exchange, then gone; ";
  } else if (kind == "idle") {
    // Five connections that send nothing; those that connect stay open through the good exchange.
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
  } else if (kind == "flood-half") {
    // Each connection says how long its exchange is and sends no more of it.
    for (int i = 0; i < 260; ++i) {
      int fd = Connect(port);
      if (fd < 0) break;
      // Only the four-character length prefix is sent; the promised body never follows.
      SendAll(fd, "0005");
      held.push_back(fd);
    }
    out.detail = Cat(held.size(), " connections left with half an exchange (a length alone); ");
  }
  out.ok = GoodExchange(port, terminal, 3000);
  out.detail = Cat("good exchange ", out.ok ? "answered" : "NOT answered", " after: ", out.detail.empty() ? "nothing" : out.detail);
  // For "good" there was no misbehaviour, so the detail names only the result.
  if (kind == "good") out.detail = out.ok ? "good exchange answered" : "good exchange NOT answered";
  for (int fd : held) close(fd);
  return out;
}

}  // namespace chaos
