#pragma once
// Clients of rovan's message server on the loopback, well-behaved and not.
// Each kind ends with one good exchange that must still be answered.
#include <atomic>
#include <optional>
#include <string>

namespace chaos {

struct ClientOutcome {
  bool ok = false;     // the closing good exchange got its "OK" and 14 blanks
  std::string detail;  // what happened, for the history
};

// kind: good, bad-length, partial, idle, flood-256 (idle after an exchange
// each), flood-half (a length prefix each, then nothing). Bounded: every socket
// has a 3 s limit, and everything is closed before returning.
ClientOutcome RunServerClients(int port, const std::string& kind, int terminal);

// Clients that keep at it until `stop` (set once the program has ended, so
// that a close meets them): "stream" sends complete message-server exchanges
// without pause and reads what comes back; "http-half" holds half an HTTP
// request open against the metrics address and reconnects whenever closed.
// Returns how many exchanges or connections it made.
std::string RunBackgroundClient(int port, const std::string& kind, int terminal, const std::atomic<bool>& stop);

// One good exchange with the message server, within `ms`.
bool GoodExchange(int port, int terminal, int ms);

// GET /metrics within `ms`: the body, or nothing when not answered in full.
std::optional<std::string> Scrape(int port, int ms);

// The sum of the series of `metric` whose labels name `line` (any letter
// case); nothing when the text has no such series.
std::optional<double> MetricForLine(const std::string& text, const std::string& metric, const std::string& line);

}  // namespace chaos
