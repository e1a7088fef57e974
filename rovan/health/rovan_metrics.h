#pragma once
// Rovan's link health as Prometheus metrics: what the link counts per line
// and per terminal, and the program's own state, served on
// ROVAN_METRICS_ADDRESS when it is set.
#include <memory>
#include <string>
#include <vector>

#include "platform/metrics/metrics_endpoint.h"
#include "rovan/link/link_health.h"

namespace rovan {

class MessageServer;

// Every family of a scrape, from counters only (never a lock of the link).
std::vector<prometheus::MetricFamily> CollectRovanMetrics(const LinkHealth& health, const MessageServer* server);

// The endpoint, when ROVAN_METRICS_ADDRESS asks for one; nothing (and the
// reason in `error`, empty when it is not asked for) otherwise.
std::unique_ptr<platform::MetricsEndpoint> StartRovanMetrics(const LinkHealth& health, const MessageServer* server,
                                                             std::string& error);

}  // namespace rovan
