/*
 * Parses Prometheus text exposition one line at a time. ParseMetricsText splits the text, passes
 * over blank and # lines, and hands every other line to ParseSampleLine. That function walks the
 * line with one position index through Name, Labels, QuotedValue and Number. Each helper advances
 * the index past what it read and returns failure rather than throwing.
 */
#include "mqtt-gateway/prometheus_text.h"

#include <charconv>

namespace mqtt_gateway {

namespace {

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

void SkipBlanks(std::string_view text, size_t& at) {
  while (at < text.size() && IsBlank(text[at])) ++at;
}

std::string_view Name(std::string_view text, size_t& at) {
  size_t start = at;
  // An empty view when the first character cannot start a name; callers treat that as failure.
  if (at >= text.size() || !IsNameStart(text[at])) return {};
  while (at < text.size() && IsNameChar(text[at])) ++at;
  return text.substr(start, at - start);
}

// A quoted label value with its escapes (\\, \", \n) taken out.
bool QuotedValue(std::string_view text, size_t& at, std::string& value) {
  if (at >= text.size() || text[at] != '"') return false;
  for (++at; at < text.size(); ++at) {
    char c = text[at];
    if (c == '"') {
      ++at;
      return true;
    }
    if (c == '\\') {
      // A backslash at the very end leaves the value unterminated.
      if (++at >= text.size()) return false;
      char escaped = text[at];
      // An escaped n becomes a newline; any other escaped character stands for itself, such as a
      // backslash or a quote.
      value += escaped == 'n' ? '\n' : escaped;
    } else {
      value += c;
    }
  }
  return false;
}

bool Labels(std::string_view text, size_t& at, MetricSample& sample) {
  // Called with at on the '{'.
  ++at;  // '{'
  for (;;) {
    SkipBlanks(text, at);
    if (at < text.size() && text[at] == '}') {
      ++at;
      return true;
    }
    std::string_view name = Name(text, at);
    if (name.empty()) return false;
    SkipBlanks(text, at);
    if (at >= text.size() || text[at] != '=') return false;
    ++at;
    SkipBlanks(text, at);
    std::string value;
    if (!QuotedValue(text, at, value)) return false;
    sample.labels.emplace_back(std::string(name), std::move(value));
    SkipBlanks(text, at);
    // After a comma the loop checks for '}' again, so a trailing comma, as in {a="1",}, is
    // accepted.
    if (at < text.size() && text[at] == ',') {
      ++at;
    } else if (at >= text.size() || text[at] != '}') {
      return false;
    }
  }
}

// A float, +Inf, -Inf or NaN (the programs' library writes "Nan").
bool Number(std::string_view text, double& value) {
  // from_chars takes no leading plus, so one is stripped: +Inf is read as Inf.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole token must be consumed: 1.5x fails.
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

// The first label of that name wins; the pointer stays valid only while labels is unchanged.
const std::string* MetricSample::Label(std::string_view labelName) const {
  for (const auto& [name, value] : labels) {
    if (name == labelName) return &value;
  }
  return nullptr;
}

bool ParseSampleLine(std::string_view line, MetricSample& sample) {
  // Reset first, so a failed parse leaves no labels from an earlier line.
  sample = MetricSample{};
  size_t at = 0;
  SkipBlanks(line, at);
  std::string_view name = Name(line, at);
  if (name.empty()) return false;
  sample.name = std::string(name);
  size_t afterName = at;
  SkipBlanks(line, at);
  if (at < line.size() && line[at] == '{') {
    if (!Labels(line, at, sample)) return false;
  } else {
    // With no labels, at goes back to just after the name, so the check below sees the blank
    // before the value.
    at = afterName;
  }
  // A blank must separate the name or labels from the value: a{}1 fails.
  if (at >= line.size() || !IsBlank(line[at])) return false;
  SkipBlanks(line, at);
  size_t start = at;
  while (at < line.size() && !IsBlank(line[at])) ++at;
  if (!Number(line.substr(start, at - start), sample.value)) return false;
  // An optional timestamp (milliseconds) may follow; the programs write none
  // and the value is what counts.
  SkipBlanks(line, at);
  if (at == line.size()) return true;
  start = at;
  while (at < line.size() && !IsBlank(line[at])) ++at;
  double timestamp = 0;
  // The timestamp is only checked to be a number and is then dropped.
  if (!Number(line.substr(start, at - start), timestamp)) return false;
  SkipBlanks(line, at);
  return at == line.size();
}

MetricsText ParseMetricsText(std::string_view text) {
  MetricsText parsed;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // Lines ending in \r\n are handled like lines ending in \n.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t first = line.find_first_not_of(" \t");
    // Blank lines and comments are passed over without counting as skipped.
    if (first == std::string_view::npos || line[first] == '#') continue;
    MetricSample sample;
    if (ParseSampleLine(line, sample)) {
      parsed.samples.push_back(std::move(sample));
    } else {
      ++parsed.skippedLines;
    }
  }
  return parsed;
}

}  // namespace mqtt_gateway
