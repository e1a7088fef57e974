#pragma once
// Taking a program's /metrics over plain HTTP: a blocking fetch with one
// time limit for the whole of it, and a scraper that runs that fetch on a
// thread of its own so that the gateway's loop never waits on a program.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/wake_event.h"

namespace mqtt_gateway {

struct FetchLimits {
  int totalMs = 2000;                    // connect, send and read together
  size_t largestBody = 4 * 1024 * 1024;  // a program with every line and terminal writes far less
};

struct ScrapeResult {
  bool ok = false;
  std::string body;    // ok: the metrics text
  std::string reason;  // not ok: why, for the log and the line's state
};

// GET /metrics from `address` ("host:port", "[::1]:port"). Blocks for at
// most `limits.totalMs`, less when `cancelFd` becomes readable.
ScrapeResult FetchMetrics(const std::string& address, const FetchLimits& limits, int cancelFd = -1);

class MetricsScraper {
 public:
  explicit MetricsScraper(std::string address, FetchLimits limits = {});
  ~MetricsScraper();  // ends a scrape under way at once
  MetricsScraper(const MetricsScraper&) = delete;
  MetricsScraper& operator=(const MetricsScraper&) = delete;

  // Readable while a finished scrape waits to be taken.
  int WakeFd() const { return done_.Fd(); }
  // Starts a scrape; false while one runs or its result is not taken yet
  // (one at a time: a slow program never gets a second request queued).
  bool Start();
  // The finished scrape, once.
  std::optional<ScrapeResult> Take();

 private:
  void Run();

  const std::string address_;
  const FetchLimits limits_;
  std::mutex mutex_;
  std::condition_variable wanted_;
  bool requested_ = false;
  bool running_ = false;
  bool stopping_ = false;
  std::optional<ScrapeResult> finished_;
  platform::WakeEvent done_;
  platform::WakeEvent cancel_;
  std::thread thread_;
};

}  // namespace mqtt_gateway
