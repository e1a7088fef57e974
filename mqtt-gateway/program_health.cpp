#include "mqtt-gateway/program_health.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <utility>

#include "mqtt-gateway/payloads.h"
#include "mqtt-gateway/prometheus_text.h"

namespace mqtt_gateway {

namespace {

// Keys in the order a person reads them: state before since.
using Json = nlohmann::ordered_json;

std::string Dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

struct LineReading {
  bool up = false;
  std::optional<int64_t> lostSinceUnixMs;
};

struct TerminalReading {
  std::optional<int64_t> lastHeardUnixMs;
  int64_t polls = 0;
  int64_t answers = 0;
  std::optional<int64_t> timeouts;  // dorvik counts none
  bool loggedIn = false;
};

struct ProgramReading {
  std::map<std::string, LineReading> lines;
  std::map<std::pair<std::string, int>, TerminalReading> terminals;  // (line, number)
  std::vector<std::string> refusedNames;  // labels that cannot stand in a topic
  size_t skippedLines = 0;
};

// The same line names a terminal's topics accept: letters and digits.
bool IsLineName(std::string_view text) {
  return !text.empty() && text.size() <= 16 &&
         text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") ==
             std::string_view::npos;
}

std::optional<int> TerminalNumber(std::string_view text) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int number = std::stoi(std::string(text));
  if (number < 1) return std::nullopt;
  return number;
}

std::string ThreeDigits(int number) {
  std::string text = std::to_string(number);
  return std::string(3 - text.size(), '0') + text;
}

std::optional<int64_t> Count(double value) {
  if (!std::isfinite(value) || value < 0 || value > 9.0e15) return std::nullopt;
  return std::llround(value);
}

// Unix seconds as milliseconds; nothing for what no clock shows (0, NaN, +Inf).
std::optional<int64_t> TimestampMs(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0 || seconds >= 253402300800.0) return std::nullopt;
  return std::llround(seconds * 1000.0);
}

// rovan counts its lines as lines, dorvik its one station's line as the station.
std::string LinePrefix(const std::string& program) {
  return program + (program == "dorvik" ? "_station_" : "_line_");
}

ProgramReading Read(const std::string& program, std::string_view text) {
  MetricsText parsed = ParseMetricsText(text);
  ProgramReading reading;
  reading.skippedLines = parsed.skippedLines;
  const std::string linePrefix = LinePrefix(program);
  const std::string terminalPrefix = program + "_terminal_";
  for (const MetricSample& sample : parsed.samples) {
    bool lineSeries = sample.name.starts_with(linePrefix);
    bool terminalSeries = sample.name.starts_with(terminalPrefix);
    if (!lineSeries && !terminalSeries) continue;
    std::string_view kind = std::string_view(sample.name).substr((lineSeries ? linePrefix : terminalPrefix).size());
    const std::string* line = sample.Label("line");
    if (line == nullptr) continue;
    if (!IsLineName(*line)) {
      reading.refusedNames.push_back("line \"" + *line + "\"");
      continue;
    }
    if (lineSeries) {
      if (kind == "up") {
        reading.lines[*line].up = sample.value > 0;
      } else if (kind == "lost_since_timestamp_seconds") {
        reading.lines[*line].lostSinceUnixMs = TimestampMs(sample.value);
      }
      continue;
    }
    const std::string* terminal = sample.Label("terminal");
    if (terminal == nullptr) continue;
    std::optional<int> number = TerminalNumber(*terminal);
    if (!number) {
      reading.refusedNames.push_back("terminal \"" + *terminal + "\" of line " + *line);
      continue;
    }
    if (kind != "polls_total" && kind != "answers_total" && kind != "timeouts_total" &&
        kind != "last_heard_timestamp_seconds" && kind != "logged_in") {
      continue;
    }
    TerminalReading& health = reading.terminals[{*line, *number}];
    if (kind == "polls_total") {
      health.polls = Count(sample.value).value_or(0);
    } else if (kind == "answers_total") {
      health.answers = Count(sample.value).value_or(0);
    } else if (kind == "timeouts_total") {
      health.timeouts = Count(sample.value);
    } else if (kind == "last_heard_timestamp_seconds") {
      health.lastHeardUnixMs = TimestampMs(sample.value);
    } else {
      health.loggedIn = sample.value > 0;
    }
  }
  return reading;
}

std::string StatePayload(const std::string& state, int64_t sinceUnixMs) {
  return Dump(Json{{"state", state}, {"since", Rfc3339Utc(sinceUnixMs)}});
}

std::string HealthPayload(const TerminalReading& t) {
  Json json;
  json["last_heard"] = t.lastHeardUnixMs ? Json(Rfc3339Utc(*t.lastHeardUnixMs)) : Json(nullptr);
  json["polls"] = t.polls;
  json["answers"] = t.answers;
  if (t.timeouts) json["timeouts"] = *t.timeouts;
  json["logged_in"] = t.loggedIn;
  return Dump(json);
}

}  // namespace

HealthChanges::HealthChanges(std::string program, std::string address)
    : program_(std::move(program)), address_(std::move(address)) {}

void HealthChanges::Publish(const std::string& topicSuffix, const std::string& payload) {
  auto [at, added] = handedOut_.try_emplace(topicSuffix, payload);
  if (!added) {
    if (at->second == payload) return;
    at->second = payload;
  }
  pending_[topicSuffix] = payload;
}

void HealthChanges::Scraped(std::string_view metricsText, int64_t nowUnixMs) {
  ProgramReading reading = Read(program_, metricsText);
  if (reading.skippedLines > 0 && !skippedLinesNoted_) {
    notes_.push_back(program_ + ": " + std::to_string(reading.skippedLines) +
                     " lines of its metrics could not be read and were skipped");
  }
  skippedLinesNoted_ = reading.skippedLines > 0;
  for (const std::string& name : reading.refusedNames) {
    if (refusedNamesNoted_.insert(name).second) {
      notes_.push_back(program_ + ": the " + name + " in its metrics cannot stand in a topic; left out");
    }
  }
  if (unreachable_) notes_.push_back(program_ + ": its metrics can be had again");
  unreachable_ = false;
  failuresInARow_ = 0;

  std::set<std::string> linesChanged;
  for (const auto& [name, line] : reading.lines) {
    LineState& state = lines_[name];
    std::string before = state.state;
    if (line.up) {
      // Up since the gateway first saw it up, or saw it come back.
      if (before != "up") state.sinceUnixMs = nowUnixMs;
      state.state = "up";
    } else {
      // The program knows since when a line is lost; without that, since
      // the gateway first saw it down.
      if (line.lostSinceUnixMs) {
        state.sinceUnixMs = *line.lostSinceUnixMs;
      } else if (before != "down") {
        state.sinceUnixMs = nowUnixMs;
      }
      state.state = "down";
    }
    if (before != state.state) linesChanged.insert(name);
    Publish(program_ + "/" + name + "/state", StatePayload(state.state, state.sinceUnixMs));
  }

  for (const auto& [key, now] : reading.terminals) {
    std::string topic = program_ + "/" + key.first + "/" + ThreeDigits(key.second) + "/health";
    std::string payload = HealthPayload(now);
    auto [at, first] = terminals_.try_emplace(topic);
    TerminalState& was = at->second;
    bool heard = now.lastHeardUnixMs.has_value();
    // Published at once: what a person acts on (a login, a terminal heard
    // for the first time, heard again after a silence, its line lost or
    // back). The counters alone go out at most every kHealthEveryMs: they
    // move on every poll, and a central host reads them as rates over
    // minutes, so a scrape-by-scrape stream would only load the broker of
    // a chain with its hundreds of terminals per site.
    bool backAfterSilence = heard && was.lastHeardUnixMs && *now.lastHeardUnixMs - *was.lastHeardUnixMs >= kSilenceMs;
    bool meaningful = first || now.loggedIn != was.publishedLoggedIn || heard != was.publishedHeard ||
                      backAfterSilence || linesChanged.count(key.first) > 0;
    bool due = nowUnixMs - was.publishedAtUnixMs >= kHealthEveryMs || nowUnixMs < was.publishedAtUnixMs;
    was.lastHeardUnixMs = now.lastHeardUnixMs;
    if (handedOut_.count(topic) > 0 && handedOut_[topic] == payload) continue;
    if (!meaningful && !due) continue;
    Publish(topic, payload);
    was.publishedAtUnixMs = nowUnixMs;
    was.publishedLoggedIn = now.loggedIn;
    was.publishedHeard = heard;
  }
}

void HealthChanges::ScrapeFailed(const std::string& reason, int64_t nowUnixMs) {
  if (++failuresInARow_ == 1) firstFailureUnixMs_ = nowUnixMs;
  // One failure may be a scrape that met the program busy; two in a row
  // (10 s) mean the program cannot be reached, and its lines' last states
  // would lie.
  if (failuresInARow_ != 2) return;
  unreachable_ = true;
  std::string where = address_.empty() ? "" : " at " + address_;
  notes_.push_back(program_ + ": its metrics" + where + " cannot be had (" + reason +
                   "); its lines are published as unknown");
  std::string why = program_ + " cannot be reached: " + reason;
  for (auto& [name, state] : lines_) {
    state.state = "unknown";
    state.sinceUnixMs = firstFailureUnixMs_;
    Publish(program_ + "/" + name + "/state",
            Dump(Json{{"state", "unknown"}, {"reason", why}, {"since", Rfc3339Utc(firstFailureUnixMs_)}}));
  }
}

std::vector<RetainedUpdate> HealthChanges::TakeChanges() {
  std::vector<RetainedUpdate> changes;
  for (auto& [topic, payload] : pending_) changes.push_back({topic, std::move(payload)});
  pending_.clear();
  return changes;
}

std::vector<RetainedUpdate> HealthChanges::Current() const {
  std::vector<RetainedUpdate> current;
  for (const auto& [topic, payload] : handedOut_) current.push_back({topic, payload});
  return current;
}

std::vector<std::string> HealthChanges::TakeNotes() { return std::exchange(notes_, {}); }

std::vector<RetainedUpdate> HealthFromMetrics(const std::string& program, std::string_view text, int64_t nowUnixMs) {
  HealthChanges changes(program);
  changes.Scraped(text, nowUnixMs);
  return changes.TakeChanges();
}

ProgramHealth::ProgramHealth(std::string program, std::string address)
    : ProgramHealth(std::move(program), std::move(address), FetchLimits{}) {}

ProgramHealth::ProgramHealth(std::string program, std::string address, FetchLimits limits)
    : changes_(std::move(program), address), scraper_(std::move(address), limits) {}

void ProgramHealth::TakeFinishedScrape() {
  std::optional<ScrapeResult> result = scraper_.Take();
  if (!result) return;
  if (result->ok) {
    changes_.Scraped(result->body, scrapeStartedUnixMs_);
  } else {
    changes_.ScrapeFailed(result->reason, scrapeStartedUnixMs_);
  }
}

void ProgramHealth::Tick(int64_t nowUnixMs) {
  TakeFinishedScrape();
  // A wall clock set back must not hold the scrapes off until it catches up.
  bool due = nowUnixMs >= nextScrapeUnixMs_ || nextScrapeUnixMs_ - nowUnixMs > kScrapeEveryMs;
  if (!due || !scraper_.Start()) return;
  scrapeStartedUnixMs_ = nowUnixMs;
  nextScrapeUnixMs_ = nowUnixMs + kScrapeEveryMs;
}

std::vector<RetainedUpdate> ProgramHealth::TakeChanges() {
  TakeFinishedScrape();
  return changes_.TakeChanges();
}

std::vector<std::string> ProgramHealth::TakeNotes() {
  TakeFinishedScrape();
  return changes_.TakeNotes();
}

}  // namespace mqtt_gateway
