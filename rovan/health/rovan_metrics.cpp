/*
 * Turns the link's health counters into Prometheus metric families and serves them when
 * ROVAN_METRICS_ADDRESS is set. CollectRovanMetrics walks every line of LinkHealth, adding line
 * metrics labelled by line and terminal metrics labelled by line and terminal. It then adds the
 * program-wide request and download counts and, when a message server is given, its connection
 * counts. StartRovanMetrics gives the endpoint a collector that holds health by reference, so each
 * scrape reads current values, and health must outlive the returned endpoint.
 */
#include "rovan/health/rovan_metrics.h"

#include <cstdlib>

#include "platform/cp936.h"
#include "platform/metrics/line_latency_metrics.h"
#include "rovan/messages/message_server.h"

namespace rovan {

namespace {
using Labels = platform::MetricFamilies::Labels;

// Every histogram here uses the platform's shared latency bounds, so all have the same buckets.
std::vector<double> Bounds() {
  return {platform::kLatencyBoundsSeconds.begin(), platform::kLatencyBoundsSeconds.end()};
}

void AddHistogram(platform::MetricFamilies& out, const std::string& name, const std::string& help, const Labels& labels,
                  const platform::LatencyHistogram& histogram) {
  // The bucket counts and the sum both come from this one Read result.
  auto snapshot = histogram.Read();
  out.Histogram(name, help, labels, Bounds(), {snapshot.counts.begin(), snapshot.counts.end()}, snapshot.sumSeconds);
}

void AddTerminal(platform::MetricFamilies& out, const Labels& labels, const TerminalHealth& t) {
  out.Counter("rovan_terminal_polls_total", "Poll frames sent to the terminal.", labels, t.polls.Get());
  out.Counter("rovan_terminal_answers_total", "Intact frames heard from the terminal.", labels, t.answers.Get());
  out.Counter("rovan_terminal_timeouts_total", "Reply waits that ran out without a frame.", labels, t.timeouts.Get());
  out.Counter("rovan_terminal_retries_total", "Frames sent again to the terminal.", labels, t.retries.Get());
  out.Counter("rovan_terminal_repeats_total", "Requests the terminal sent again and got their kept answer.", labels,
              t.repeats.Get());
  out.Counter("rovan_terminal_bad_frames_total", "Damaged, overlong or out-of-order frames from the terminal.", labels,
              t.badFrames.Get());
  out.Counter("rovan_terminal_requests_total", "Requests of the terminal handed to the host.", labels, t.requests.Get());
  out.Counter("rovan_terminal_answers_sent_total", "Answers delivered to the terminal.", labels, t.answersSent.Get());
  // Zero means never heard, and no timestamp is exported. Milliseconds become seconds, so 1500 ms
  // becomes 1.5.
  int64_t heard = t.lastHeardUnixMs.Get();
  if (heard > 0) {
    out.Gauge("rovan_terminal_last_heard_timestamp_seconds", "When the terminal was last heard (Unix time).", labels,
              static_cast<double>(heard) / 1000.0);
  }
  // The waiter code is unpacked and converted from CP936 to UTF-8 for the label. An empty result
  // means nobody is logged in, so logged_in is 0 and no waiter_info series is added.
  std::string waiter = platform::Cp936ToUtf8(UnpackWaiterCode(t.waiterCode.Get()));
  out.Gauge("rovan_terminal_logged_in", "1 while a waiter is logged in on the terminal.", labels, waiter.empty() ? 0 : 1);
  if (!waiter.empty()) {
    Labels withWaiter = labels;
    withWaiter.emplace_back("waiter", waiter);
    out.Gauge("rovan_terminal_waiter_info", "The waiter logged in on the terminal.", withWaiter, 1);
  }
  AddHistogram(out, "rovan_host_answer_seconds", "From the request notice to the host's answer notice.", labels,
               t.hostLatency);
  AddHistogram(out, "rovan_link_answer_seconds", "From an answer ready to the terminal's acknowledgement of it.",
               labels, t.linkLatency);
}

// Adds one line's traffic, loss and output counters, then its latency through the platform helper
// under the prefix "rovan_line".
void AddLine(platform::MetricFamilies& out, const Labels& labels, const LineHealth& line) {
  out.Gauge("rovan_line_up", "1 while the line is open, 0 while it is lost.", labels, static_cast<double>(line.up.Get()));
  out.Counter("rovan_line_losses_total", "Times the line was lost.", labels, line.losses.Get());
  out.Counter("rovan_line_returns_total", "Times the line came back.", labels, line.returns.Get());
  // Lost time is kept in milliseconds and exported in seconds.
  out.Counter("rovan_line_lost_seconds_total", "Time the line was lost, counted when it came back.", labels,
              static_cast<double>(line.lostMs.Get()) / 1000.0);
  // Zero means the line is not lost now, and the gauge is left out.
  int64_t since = line.lostSinceUnixMs.Get();
  if (since > 0) {
    out.Gauge("rovan_line_lost_since_timestamp_seconds", "While the line is lost: since when (Unix time).", labels,
              static_cast<double>(since) / 1000.0);
  }
  out.Counter("rovan_line_received_bytes_total", "Bytes read from the line.", labels, line.bytesIn.Get());
  out.Counter("rovan_line_sent_bytes_total", "Bytes written to the line.", labels, line.bytesOut.Get());
  out.Counter("rovan_line_received_frames_total", "Frames read from the line.", labels, line.framesIn.Get());
  out.Counter("rovan_line_sent_frames_total", "Frames written to the line.", labels, line.framesOut.Get());
  out.Gauge("rovan_line_output_held", "1 while the line takes no output (its frames are not sent).", labels,
            static_cast<double>(line.outputHeld.Get()));
  out.Counter("rovan_line_unsent_frames_total", "Frames the line did not take whole (its output held or full).",
              labels, line.framesUnsent.Get());
  platform::AddLineLatency(out, "rovan_line", labels, line.latency);
}
}  // namespace

std::vector<prometheus::MetricFamily> CollectRovanMetrics(const LinkHealth& health, const MessageServer* server) {
  platform::MetricFamilies out;
  out.Gauge("rovan_build_info", "The program's version.", {{"version", RD_VERSION}}, 1);
  for (const auto& line : health.Lines()) {
    AddLine(out, {{"line", line.name}}, *line.health);
    // The terminal label is the number re-read with atoi, so "07" becomes "7". terminals and
    // terminalHealth are read side by side by index.
    for (size_t i = 0; i < line.terminals.size(); ++i) {
      AddTerminal(out, {{"line", line.name}, {"terminal", std::to_string(std::atoi(line.terminals[i].c_str()))}},
                  line.terminalHealth[i]);
    }
  }
  const ProgramHealth& program = health.Program();
  out.Gauge("rovan_requests_waiting", "Requests the host has and has not answered yet.", {},
            static_cast<double>(program.requestsWaiting.Get()));
  out.Counter("rovan_host_answers_late_total", "Answer notices that came after their request's wait had ended.", {},
              program.hostAnswersLate.Get());
  out.Counter("rovan_host_answers_missing_total", "Requests the host did not answer within 20 s.", {},
              program.hostAnswersMissing.Get());
  // Three series of one family, told apart by the outcome label. EndDownload adds one to exactly
  // one of them per finished download.
  out.Counter("rovan_downloads_total", "Menu downloads by their outcome.", {{"outcome", "succeeded"}},
              program.downloadsSucceeded.Get());
  out.Counter("rovan_downloads_total", "Menu downloads by their outcome.", {{"outcome", "failed"}},
              program.downloadsFailed.Get());
  out.Counter("rovan_downloads_total", "Menu downloads by their outcome.", {{"outcome", "stopped"}},
              program.downloadsStopped.Get());
  // Without a message server, no message-server metrics are exported.
  if (server != nullptr) {
    out.Gauge("rovan_msgserv_connections", "Open connections of the message server.", {},
              static_cast<double>(server->Clients()));
    out.Counter("rovan_msgserv_refused_total", "Message-server connections refused or pushed out when full.", {},
                static_cast<double>(server->Refused()));
  }
  return out.Take();
}

std::unique_ptr<platform::MetricsEndpoint> StartRovanMetrics(const LinkHealth& health, const MessageServer* server,
                                                             std::string& error) {
  // An unset or empty address returns nullptr with an empty error, and no metrics are served.
  error.clear();
  const char* address = std::getenv("ROVAN_METRICS_ADDRESS");
  if (address == nullptr || *address == '\0') return nullptr;
  return platform::MetricsEndpoint::Start(
      address, [&health, server] { return CollectRovanMetrics(health, server); }, error);
}

}  // namespace rovan
