/*
 * Turns a line's recorded gauges into Prometheus gauges. Nothing is written until the line has
 * opened. The timer appears only when it is 0 or more, so -1 (no timer) is left out, and 16 ms is
 * shown as 0.016.
 */
#include "platform/metrics/line_latency_metrics.h"

namespace platform {

void AddLineLatency(MetricFamilies& out, const std::string& prefix, const MetricFamilies::Labels& labels,
                    const LineLatencyGauges& gauges) {
  if (gauges.opened.Get() == 0) return;
  out.Gauge(prefix + "_low_latency",
            "1 when the line's driver took the low-latency setting, 0 when it has none (a pty, a built-in port).",
            labels, static_cast<double>(gauges.lowLatency.Get()));
  int64_t timer = gauges.timerMs.Get();
  if (timer >= 0) {
    out.Gauge(prefix + "_latency_timer_seconds",
              "The USB-serial adapter's latency timer: how long it may hold received bytes (1 ms when low).", labels,
              static_cast<double>(timer) / 1000.0);
  }
}

}  // namespace platform
