#pragma once
// The low-latency state of a line on the metrics endpoint.
#include <string>

#include "platform/metrics/line_latency_gauges.h"
#include "platform/metrics/metrics_endpoint.h"

namespace platform {

// `<prefix>_low_latency` and, where the adapter has a timer,
// `<prefix>_latency_timer_seconds`, once the line has opened.
void AddLineLatency(MetricFamilies& out, const std::string& prefix, const MetricFamilies::Labels& labels,
                    const LineLatencyGauges& gauges);

}  // namespace platform
