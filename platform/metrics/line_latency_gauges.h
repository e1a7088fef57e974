#pragma once
// What a line got when it asked for low latency, kept for the metrics
// endpoint: written where the line opens, read at any scrape.
#include "platform/line_latency.h"
#include "platform/metrics/link_counters.h"

namespace platform {

struct LineLatencyGauges {
  LinkGauge opened;      // 0 until the line first opens: nothing to say yet
  LinkGauge lowLatency;  // 1 the driver took the flag, 0 it refused
  LinkGauge timerMs;     // the adapter's latency timer; -1 when it has none

  void Record(const LineLatency& got) {
    lowLatency.Set(got.lowLatency ? 1 : 0);
    timerMs.Set(got.timerMs);
    opened.Set(1);
  }
};

}  // namespace platform
