#pragma once
// The Prometheus endpoint of a program: /metrics in the text exposition
// format on a local address, served by its own thread (scrape_server.h).
// Every scrape calls `collect` there; it reads counters, never the link's
// locks.
#include <prometheus/metric_family.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/metrics/scrape_server.h"

namespace platform {

using CollectMetrics = std::function<std::vector<prometheus::MetricFamily>()>;

class MetricsEndpoint {
 public:
  // `address` is "host:port" (port 0: one of the system's choosing), the
  // host an IPv4 address, a bracketed IPv6 address or a name. Nothing, with
  // the reason in `error`, when it cannot be served.
  static std::unique_ptr<MetricsEndpoint> Start(const std::string& address, CollectMetrics collect, std::string& error,
                                                ScrapeLimits limits = {});
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  int Port() const { return port_; }

 private:
  struct State;
  explicit MetricsEndpoint(std::unique_ptr<State> state, int port);
  std::unique_ptr<State> state_;
  int port_;
};

// Builders for the families a collect function returns.
class MetricFamilies {
 public:
  using Labels = std::vector<std::pair<std::string, std::string>>;
  void Counter(const std::string& name, const std::string& help, const Labels& labels, double value);
  void Gauge(const std::string& name, const std::string& help, const Labels& labels, double value);
  // `counts` per bucket (not cumulative), the last without bound.
  void Histogram(const std::string& name, const std::string& help, const Labels& labels,
                 const std::vector<double>& bounds, const std::vector<uint64_t>& counts, double sum);
  std::vector<prometheus::MetricFamily> Take();

 private:
  prometheus::MetricFamily& Family(const std::string& name, const std::string& help, prometheus::MetricType type);
  static prometheus::ClientMetric WithLabels(const Labels& labels);
  std::vector<prometheus::MetricFamily> families_;
};

}  // namespace platform
