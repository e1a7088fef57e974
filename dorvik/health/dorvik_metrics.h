#pragma once
// Dorvik's link health as Prometheus metrics, served on
// DORVIK_METRICS_ADDRESS when it is set.
#include <memory>
#include <string>
#include <vector>

#include "dorvik/health/dorvik_health.h"
#include "platform/metrics/metrics_endpoint.h"

namespace dorvik {

// Every family of a scrape: the registered terminals, the station's line
// (named `line`), and the program.
std::vector<prometheus::MetricFamily> CollectDorvikMetrics(const DorvikHealth& health, const std::string& line);

// The endpoint, when DORVIK_METRICS_ADDRESS asks for one; nothing (and the
// reason in `error`, empty when it is not asked for) otherwise.
std::unique_ptr<platform::MetricsEndpoint> StartDorvikMetrics(const std::string& line, std::string& error);

}  // namespace dorvik
