/*
 * Start opens the listening sockets first, so a bad address fails before any thread exists. It
 * then wraps `collect` in a function that serializes the families to text, and hands that function
 * and the sockets to a ScrapeServer, which runs its own thread. The endpoint owns the server
 * through State. MetricFamilies gathers metrics by family name: the first use of a name creates
 * the family, later uses append to it, and Take hands them all over.
 */
#include "platform/metrics/metrics_endpoint.h"

#include <prometheus/text_serializer.h>

#include <exception>
#include <limits>

#include "platform/listen_address.h"
#include "platform/metrics/scrape_server.h"

namespace platform {

struct MetricsEndpoint::State {
  std::unique_ptr<ScrapeServer> server;
};

std::unique_ptr<MetricsEndpoint> MetricsEndpoint::Start(const std::string& address, CollectMetrics collect,
                                                        std::string& error, ScrapeLimits limits) {
  std::string reason;
  ListeningSockets listeners = ListeningSockets::Open(address, reason);
  if (listeners.Empty()) {
    error = "cannot serve metrics on " + address + ": " + reason;
    return nullptr;
  }
  // The port is read before the listeners are moved into the server.
  int port = listeners.Port();
  // `collect` moves into the lambda; the server calls it on its own thread at each scrape.
  auto text = [collect = std::move(collect)]() -> std::string {
    try {
      return prometheus::TextSerializer().Serialize(collect());
    } catch (const std::exception&) {
      // Only std::exception is caught; the scrape is then answered with an empty body.
      return {};  // a scrape must not take the server's thread down
    }
  };
  auto state = std::make_unique<State>();
  state->server = std::make_unique<ScrapeServer>(std::move(listeners), std::move(text), limits);
  return std::unique_ptr<MetricsEndpoint>(new MetricsEndpoint(std::move(state), port));
}

MetricsEndpoint::MetricsEndpoint(std::unique_ptr<State> state, int port) : state_(std::move(state)), port_(port) {}

MetricsEndpoint::~MetricsEndpoint() {
  // The server's thread stops before the collect function goes.
  state_->server.reset();
}

prometheus::ClientMetric MetricFamilies::WithLabels(const Labels& labels) {
  prometheus::ClientMetric metric;
  for (const auto& [name, value] : labels) metric.label.push_back({name, value});
  return metric;
}

// A linear search. The first use of a name fixes its help and type; later calls with other ones
// keep the first.
prometheus::MetricFamily& MetricFamilies::Family(const std::string& name, const std::string& help,
                                                 prometheus::MetricType type) {
  for (auto& family : families_) {
    if (family.name == name) return family;
  }
  families_.push_back({name, help, type, {}});
  return families_.back();
}

void MetricFamilies::Counter(const std::string& name, const std::string& help, const Labels& labels, double value) {
  auto metric = WithLabels(labels);
  metric.counter.value = value;
  Family(name, help, prometheus::MetricType::Counter).metric.push_back(std::move(metric));
}

void MetricFamilies::Gauge(const std::string& name, const std::string& help, const Labels& labels, double value) {
  auto metric = WithLabels(labels);
  metric.gauge.value = value;
  Family(name, help, prometheus::MetricType::Gauge).metric.push_back(std::move(metric));
}

void MetricFamilies::Histogram(const std::string& name, const std::string& help, const Labels& labels,
                               const std::vector<double>& bounds, const std::vector<uint64_t>& counts, double sum) {
  auto metric = WithLabels(labels);
  uint64_t cumulative = 0;
  // Turns per-bucket counts into cumulative ones. For example, counts {2,0,3} with bounds {0.1,1}
  // give (2, 0.1), (2, 1) and (5, +Inf), with sample_count 5.
  for (size_t i = 0; i < counts.size(); ++i) {
    cumulative += counts[i];
    double bound = i < bounds.size() ? bounds[i] : std::numeric_limits<double>::infinity();
    metric.histogram.bucket.push_back({cumulative, bound});
  }
  metric.histogram.sample_count = cumulative;
  metric.histogram.sample_sum = sum;
  Family(name, help, prometheus::MetricType::Histogram).metric.push_back(std::move(metric));
}

// The families are moved out rather than copied.
std::vector<prometheus::MetricFamily> MetricFamilies::Take() { return std::move(families_); }

}  // namespace platform
