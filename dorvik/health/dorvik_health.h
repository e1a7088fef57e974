#pragma once
// What Dorvik's station link knows about every terminal and the line, counted
// where it happens (the poll controller, the receive and send threads, the
// request outbox, the line reader) and read by the metrics endpoint at any
// time: relaxed atomics, nothing ever locked.
//
// One process drives one station, so the counters are one record for the
// whole program rather than an object handed down through every thread.
#include <array>
#include <cstdint>

#include "platform/metrics/line_latency_gauges.h"
#include "platform/metrics/link_counters.h"

namespace dorvik {

struct TerminalHealth {
  platform::LinkCounter polls;        // poll frames sent to it
  platform::LinkCounter heard;        // whole messages heard from it
  platform::LinkCounter requests;     // requests handed to the host
  platform::LinkCounter repliesSent;  // the host's replies sent to it
  platform::LinkGauge lastHeardUnixMs;  // 0: never
  platform::LinkGauge loggedIn;
  platform::LatencyHistogram hostLatency;  // request notice -> the reply that answers it
};

struct StationHealth {
  platform::LinkGauge up;  // 1 open, 0 lost
  platform::LinkCounter losses;
  platform::LinkCounter returns;
  platform::LinkCounter lostMs;
  platform::LinkCounter bytesIn;
  platform::LinkCounter bytesOut;
  platform::LineLatencyGauges latency;  // what the line got asking for low latency
};

struct DorvikHealth {
  std::array<TerminalHealth, 256> terminals;  // by terminal number
  std::array<platform::LinkGauge, 256> registered;  // 1 for the terminals of the poll list
  StationHealth station;
  platform::LinkGauge requestsWaiting;  // queued, plus the one the host holds
  platform::LinkCounter hostAnswersLate;
  platform::LinkCounter hostAnswersMissing;
};

DorvikHealth& Health();
TerminalHealth& TerminalHealthOf(int number);  // numbers outside 0..255 share slot 0
int64_t UnixNowMs();

}  // namespace dorvik
