#pragma once
// The HTTP side of the metrics endpoint: one thread serves every connection
// through poll(), so a client that sends half a request and waits never
// holds another's scrape. Limits: a number of connections (when all are
// taken, the one waiting longest for its request gives way), a time for a
// request's head to arrive and for its answer to be taken, and the head's
// size.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "platform/listen_address.h"
#include "platform/metrics/http_request_head.h"
#include "platform/wake_event.h"

namespace platform {

struct ScrapeLimits {
  size_t maxConnections = 64;
  int requestMs = 10000;  // for the head to arrive, and again for the answer to be taken
};

class ScrapeServer {
 public:
  // `metricsText` gives the body of every GET /metrics, on the server's thread.
  ScrapeServer(ListeningSockets listeners, std::function<std::string()> metricsText, ScrapeLimits limits);
  ~ScrapeServer();
  ScrapeServer(const ScrapeServer&) = delete;
  ScrapeServer& operator=(const ScrapeServer&) = delete;

  int Port() const { return listeners_.Port(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Connection {
    HttpRequestHead head;
    std::string answer;  // still to be written; empty while the head arrives
    Clock::time_point arrived;
    Clock::time_point deadline;
  };
  void Run();
  void Accept(int listener);
  // Full: closes the connection waiting longest for its head; false when
  // every one is being answered.
  bool MakeRoom();
  // False when the connection is to be closed.
  bool Read(int fd, Connection& connection);
  bool Write(int fd, Connection& connection);
  std::string Answer(const HttpRequestHead& head, HttpRequestHead::Result result);
  void Close(int fd);

  ListeningSockets listeners_;
  std::function<std::string()> metricsText_;
  ScrapeLimits limits_;
  std::map<int, Connection> connections_;
  WakeEvent stop_;
  std::thread thread_;
};

}  // namespace platform
