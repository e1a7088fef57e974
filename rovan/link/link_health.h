#pragma once
// What normal polling knows about every terminal and line, counted on the
// link thread as it goes and read by the window and the metrics endpoint at
// any time (relaxed atomics; nothing here is ever locked).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/metrics/line_latency_gauges.h"
#include "platform/metrics/link_counters.h"

namespace rovan {

using platform::LatencyHistogram;
using platform::LinkCounter;
using platform::LinkGauge;

struct TerminalHealth {
  LinkCounter polls;        // poll frames sent to it
  LinkCounter answers;      // intact frames heard from it
  LinkCounter timeouts;     // reply waits that ran out
  LinkCounter retries;      // frames sent again (repeat command or the last frame)
  LinkCounter repeats;      // requests it sent again while their answer was kept
  LinkCounter badFrames;    // damaged or overlong frames, or a packet out of order
  LinkCounter requests;     // requests handed to the host
  LinkCounter answersSent;  // answers delivered to the end of their screen
  LinkGauge lastHeardUnixMs;  // 0: never heard
  LinkGauge waiterCode;       // the logged-in waiter's code, packed (0: nobody)
  LatencyHistogram hostLatency;  // request notice -> the host's answer notice
  LatencyHistogram linkLatency;  // answer ready -> its last packet acknowledged

  // The link thread's own marks for the latencies (not read elsewhere).
  double noticeAtMs = -1;
  double answerReadyAtMs = -1;
};

struct LineHealth {
  LinkGauge up;  // 1 open, 0 lost
  LinkCounter losses;
  LinkCounter returns;
  LinkCounter lostMs;        // time lost, counted at each return
  LinkGauge lostSinceUnixMs;  // while lost: since when (0 otherwise)
  LinkCounter bytesIn;
  LinkCounter bytesOut;
  LinkCounter framesIn;
  LinkCounter framesOut;
  LinkGauge outputHeld;       // 1 while the line takes no output
  LinkCounter framesUnsent;   // frames the line did not take whole
  platform::LineLatencyGauges latency;  // what it got asking for low latency
};

struct ProgramHealth {
  LinkGauge requestsWaiting;       // requests the host has and has not answered
  LinkCounter hostAnswersLate;     // answer notices that came after their wait
  LinkCounter hostAnswersMissing;  // waits that ran out (the terminal got the busy text)
  LinkCounter downloadsSucceeded;
  LinkCounter downloadsFailed;
  LinkCounter downloadsStopped;
};

// Packs a waiter code of up to 8 bytes into one number, and back.
int64_t PackWaiterCode(const std::string& code);
std::string UnpackWaiterCode(int64_t packed);

// Wall-clock milliseconds since 1970, for "last heard" and "lost since".
int64_t UnixNowMs();

class PortPool;

// One record per line and per terminal of the register, made once after it
// is loaded and attached to the pool's records; fixed from then on, so that
// readers on other threads may walk it while the link runs.
class LinkHealth {
 public:
  struct Line {
    std::string name;
    std::unique_ptr<LineHealth> health;
    std::vector<std::string> terminals;  // each terminal once, however often the register lists it
    std::unique_ptr<TerminalHealth[]> terminalHealth;  // by index of `terminals`
    std::vector<const TerminalHealth*> listed;       // for each terminal as the register lists them
  };

  // Before the link thread starts.
  void Attach(PortPool& pool);
  const std::vector<Line>& Lines() const { return lines_; }
  ProgramHealth& Program() { return program_; }
  const ProgramHealth& Program() const { return program_; }

 private:
  std::vector<Line> lines_;
  ProgramHealth program_;
};

}  // namespace rovan
