#include "platform/metrics/metrics_endpoint.h"

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>

#include <charconv>
#include <exception>
#include <limits>

namespace platform {

namespace {
class CallbackCollectable final : public prometheus::Collectable {
 public:
  explicit CallbackCollectable(CollectMetrics collect) : collect_(std::move(collect)) {}
  std::vector<prometheus::MetricFamily> Collect() const override {
    try {
      return collect_();
    } catch (const std::exception&) {
      return {};  // a scrape must not take the exposer's thread down
    }
  }

 private:
  CollectMetrics collect_;
};
}  // namespace

struct MetricsEndpoint::State {
  std::shared_ptr<CallbackCollectable> collectable;
  std::unique_ptr<prometheus::Exposer> exposer;
};

bool ValidMetricsAddress(const std::string& address, std::string& error) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    error = "\"" + address + "\" is not host:port";
    return false;
  }
  std::string port = address.substr(colon + 1);
  unsigned value = 0;
  auto [end, failure] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || failure != std::errc() || end != port.data() + port.size() || value > 65535) {
    error = "\"" + address + "\" has no port 0 to 65535";
    return false;
  }
  return true;
}

std::unique_ptr<MetricsEndpoint> MetricsEndpoint::Start(const std::string& address, CollectMetrics collect,
                                                        std::string& error) {
  if (!ValidMetricsAddress(address, error)) return nullptr;
  auto state = std::make_unique<State>();
  try {
    // One serving thread: scrapes are rare, and each reads counters only.
    state->exposer = std::make_unique<prometheus::Exposer>(address, 1);
  } catch (const std::exception& failure) {
    error = "cannot serve metrics on " + address + ": " + failure.what();
    return nullptr;
  }
  auto ports = state->exposer->GetListeningPorts();
  if (ports.empty()) {
    error = "cannot serve metrics on " + address;
    return nullptr;
  }
  state->collectable = std::make_shared<CallbackCollectable>(std::move(collect));
  state->exposer->RegisterCollectable(state->collectable);
  int port = ports.front();
  return std::unique_ptr<MetricsEndpoint>(new MetricsEndpoint(std::move(state), port));
}

MetricsEndpoint::MetricsEndpoint(std::unique_ptr<State> state, int port) : state_(std::move(state)), port_(port) {}

MetricsEndpoint::~MetricsEndpoint() {
  // The server's threads stop before the collect function goes.
  state_->exposer.reset();
}

prometheus::ClientMetric MetricFamilies::WithLabels(const Labels& labels) {
  prometheus::ClientMetric metric;
  for (const auto& [name, value] : labels) metric.label.push_back({name, value});
  return metric;
}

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
  for (size_t i = 0; i < counts.size(); ++i) {
    cumulative += counts[i];
    double bound = i < bounds.size() ? bounds[i] : std::numeric_limits<double>::infinity();
    metric.histogram.bucket.push_back({cumulative, bound});
  }
  metric.histogram.sample_count = cumulative;
  metric.histogram.sample_sum = sum;
  Family(name, help, prometheus::MetricType::Histogram).metric.push_back(std::move(metric));
}

std::vector<prometheus::MetricFamily> MetricFamilies::Take() { return std::move(families_); }

}  // namespace platform
