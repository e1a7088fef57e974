/*
 * Turns the health record into Prometheus families on each scrape and starts the endpoint whose
 * collector does so. Each value is read separately from its atomic at scrape time. Station
 * families carry a line label, terminal families add the terminal number, and the program-wide
 * families carry none.
 */
#include "dorvik/health/dorvik_metrics.h"

#include <cstdlib>

#include "platform/metrics/line_latency_metrics.h"

namespace dorvik {

std::vector<prometheus::MetricFamily> CollectDorvikMetrics(const DorvikHealth& health, const std::string& line) {
  platform::MetricFamilies out;
  // The build-info gauge is always 1; the version rides in its label.
  out.Gauge("dorvik_build_info", "The program's version.", {{"version", RD_VERSION}}, 1);
  platform::MetricFamilies::Labels station = {{"line", line}};
  const StationHealth& s = health.station;
  out.Gauge("dorvik_station_up", "1 while the station's line is open, 0 while it is lost.", station,
            static_cast<double>(s.up.Get()));
  out.Counter("dorvik_station_losses_total", "Times the line was lost.", station, s.losses.Get());
  out.Counter("dorvik_station_returns_total", "Times the line came back.", station, s.returns.Get());
  // lostMs is kept in milliseconds and divided by 1000 here, so 2500 ms reads 2.5 s.
  out.Counter("dorvik_station_lost_seconds_total", "Time the line was lost, counted when it came back.", station,
              static_cast<double>(s.lostMs.Get()) / 1000.0);
  out.Counter("dorvik_station_received_bytes_total", "Bytes read from the line.", station, s.bytesIn.Get());
  out.Counter("dorvik_station_sent_bytes_total", "Bytes written to the line.", station, s.bytesOut.Get());
  platform::AddLineLatency(out, "dorvik_station", station, s.latency);
  // The same latency bounds serve every terminal's histogram; they are converted once per scrape.
  std::vector<double> bounds(platform::kLatencyBoundsSeconds.begin(), platform::kLatencyBoundsSeconds.end());
  // Only numbers 1 to 254 are reported, and of those only terminals marked in registered. Slots 0
  // and 255 never appear, even though numbers outside 0..255 are counted in slot 0.
  for (int number = 1; number < 255; ++number) {
    if (health.registered[static_cast<size_t>(number)].Get() == 0) continue;
    const TerminalHealth& t = health.terminals[static_cast<size_t>(number)];
    platform::MetricFamilies::Labels labels = {{"line", line}, {"terminal", std::to_string(number)}};
    out.Counter("dorvik_terminal_polls_total", "Poll frames sent to the terminal.", labels, t.polls.Get());
    out.Counter("dorvik_terminal_answers_total", "Whole messages heard from the terminal.", labels, t.heard.Get());
    out.Counter("dorvik_terminal_requests_total", "Requests of the terminal handed to the host.", labels,
                t.requests.Get());
    out.Counter("dorvik_terminal_replies_sent_total", "The host's replies sent to the terminal.", labels,
                t.repliesSent.Get());
    // A zero means never heard, so the gauge is left out rather than showing time zero; 5000 ms
    // reads 5 s.
    if (int64_t heard = t.lastHeardUnixMs.Get(); heard > 0) {
      out.Gauge("dorvik_terminal_last_heard_timestamp_seconds", "When the terminal was last heard (Unix time).", labels,
                static_cast<double>(heard) / 1000.0);
    }
    out.Gauge("dorvik_terminal_logged_in", "1 once a waiter logged in on the terminal.", labels,
              static_cast<double>(t.loggedIn.Get()));
    // The bucket counts and the seconds sum go into the histogram as read.
    auto latency = t.hostLatency.Read();
    out.Histogram("dorvik_host_answer_seconds", "From the request notice to the reply that answers it.", labels, bounds,
                  {latency.counts.begin(), latency.counts.end()}, latency.sumSeconds);
  }
  out.Gauge("dorvik_requests_waiting", "Requests waiting for the host, with the one it holds.", {},
            static_cast<double>(health.requestsWaiting.Get()));
  out.Counter("dorvik_host_answers_late_total", "Replies that answered a request after its 15 s.", {},
              health.hostAnswersLate.Get());
  out.Counter("dorvik_host_answers_missing_total", "Requests the host did not answer within 15 s.", {},
              health.hostAnswersMissing.Get());
  return out.Take();
}

std::unique_ptr<platform::MetricsEndpoint> StartDorvikMetrics(const std::string& line, std::string& error) {
  // Cleared first, so an unset address leaves error empty and the caller can tell "not asked for"
  // from a failed start.
  error.clear();
  const char* address = std::getenv("DORVIK_METRICS_ADDRESS");
  // Unset or empty address: no endpoint.
  if (address == nullptr || *address == '\0') return nullptr;
  // The collector copies line, so it does not depend on the caller's string; each scrape reads
  // Health() afresh.
  return platform::MetricsEndpoint::Start(address, [line] { return CollectDorvikMetrics(Health(), line); }, error);
}

}  // namespace dorvik
