#pragma once
// Each served program's lines and terminals as the central host sees them:
// the program's own Prometheus endpoint scraped every few seconds, turned
// into retained publications under the site's base:
//   <program>/<line>/state              {"state":"up"|"down","since":...}
//   <program>/<line>/<terminal>/health  {"last_heard":...,"polls":n,...}
// and only what changed, so that a quiet restaurant costs the broker little.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt-gateway/metrics_scrape.h"

namespace mqtt_gateway {

struct RetainedUpdate {
  std::string topicSuffix;  // after "<base>/"
  std::string payload;
  bool operator==(const RetainedUpdate&) const = default;
};

// Counters move on every poll, so a terminal's health is published at most
// this often unless something a person acts on changed (see Scraped).
inline constexpr int64_t kHealthEveryMs = 30000;
// A terminal heard again after this long without a word is news at once.
// Longer than rovan's 20 s wait for the host, during which no terminal is
// polled at all, so a slow host does not make every terminal "come back".
inline constexpr int64_t kSilenceMs = 30000;
inline constexpr int64_t kScrapeEveryMs = 5000;

// What one program's scrapes mean for its topics: keeps each line's state and
// since when, each terminal's last publication, and which payloads are due.
// Pure: no clock and no socket, the times come with each scrape.
class HealthChanges {
 public:
  explicit HealthChanges(std::string program, std::string address = {});

  void Scraped(std::string_view metricsText, int64_t nowUnixMs);
  // After two failures in a row every known line of the program is
  // published once as {"state":"unknown","reason":...,"since":...}.
  void ScrapeFailed(const std::string& reason, int64_t nowUnixMs);

  // The payloads that differ from what was last handed out; each once.
  std::vector<RetainedUpdate> TakeChanges();
  // The last payload of every topic, to publish again after the broker was away.
  std::vector<RetainedUpdate> Current() const;
  // Lines for the log: each trouble once per episode.
  std::vector<std::string> TakeNotes();

 private:
  struct LineState {
    std::string state;  // "up", "down", "unknown"; empty before the first scrape
    int64_t sinceUnixMs = 0;
  };
  struct TerminalState {
    int64_t publishedAtUnixMs = 0;
    bool publishedLoggedIn = false;
    bool publishedHeard = false;              // last_heard was not null
    std::optional<int64_t> lastHeardUnixMs;  // as the previous scrape read it
  };
  void Publish(const std::string& topicSuffix, const std::string& payload);

  const std::string program_;
  const std::string address_;
  std::map<std::string, LineState> lines_;
  std::map<std::string, TerminalState> terminals_;  // by topic suffix
  std::map<std::string, std::string> handedOut_;    // topic suffix -> last payload
  std::map<std::string, std::string> pending_;
  std::vector<std::string> notes_;
  std::set<std::string> refusedNamesNoted_;
  int failuresInARow_ = 0;
  int64_t firstFailureUnixMs_ = 0;
  bool unreachable_ = false;
  bool skippedLinesNoted_ = false;
};

// The updates of a program's first scrape at `nowUnixMs`.
std::vector<RetainedUpdate> HealthFromMetrics(const std::string& program, std::string_view text, int64_t nowUnixMs);

// One program's health, scraped on a thread of its own (at most one scrape
// at a time, 2 s each): the loop calls Tick on its housekeeping tick and
// TakeChanges when WakeFd is readable, and never waits on the program.
class ProgramHealth {
 public:
  ProgramHealth(std::string program, std::string address);  // "rovan", "127.0.0.1:9464"
  ProgramHealth(std::string program, std::string address, FetchLimits limits);

  int WakeFd() const { return scraper_.WakeFd(); }
  // Starts a scrape when one is due.
  void Tick(int64_t nowUnixMs);
  // When the next scrape is due, for the loop's timeout.
  int64_t NextScrapeUnixMs() const { return nextScrapeUnixMs_; }
  std::vector<RetainedUpdate> TakeChanges();
  std::vector<RetainedUpdate> Current() const { return changes_.Current(); }
  std::vector<std::string> TakeNotes();

 private:
  void TakeFinishedScrape();

  HealthChanges changes_;
  MetricsScraper scraper_;
  int64_t nextScrapeUnixMs_ = 0;  // 0: at the first Tick
  int64_t scrapeStartedUnixMs_ = 0;
};

}  // namespace mqtt_gateway
