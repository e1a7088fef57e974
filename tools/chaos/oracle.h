#pragma once
// Judges one session of one program from its history: what the terminals
// sent and received, what the host read and wrote, how the program ended.
#include <string>
#include <vector>

#include "tools/chaos/history.h"

namespace chaos {

struct Rules {
  double answerLimit = 20;    // the host's time to answer a request
  bool failureText = true;    // a terminal whose request got no answer in time is told so
  double closeLimit = 2;      // a close ends the program within this
  double resumeLimit = 6;     // polling resumes within this of a line's return
  double deliverWindow = 10;  // an answer or message reaches its terminal within this
  double fdGrowth = 4;        // descriptors may grow by this over a session
  double memoryGrowthKb = 96 * 1024;  // resident memory may grow by this (a sanitizer's quarantine fills slowly)
  // The host is the MQTT gateway and a central host behind a broker
  // (invariant 7); a terminal that is never told a request failed then
  // hears nothing of a request that never reached the central host.
  bool centralHost = false;
  double gatewayStopLimit = 5;  // the gateway ends within this of SIGTERM (its last publication waits up to 2 s)
};

struct Violation {
  // 1 requests, 2 answers, 3 short messages, 4 crash/hang/close/watchdog, 5 resources,
  // 6 counters against what the line carried, 7 the central host's requests and the terminals' outcomes
  int invariant = 0;
  double at = 0;
  std::string what;
};

std::vector<Violation> Judge(const std::vector<Event>& session, const Rules& rules);

}  // namespace chaos
