#pragma once
// Reading the programs' Prometheus text exposition. What comes over the
// socket is outside input: comments, HELP and TYPE lines, and anything the
// reader does not know are passed over, and a line it cannot read is
// skipped and counted, never thrown over.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mqtt_gateway {

struct MetricSample {
  std::string name;
  std::vector<std::pair<std::string, std::string>> labels;  // values unescaped
  double value = 0;  // +Inf, -Inf and NaN as such

  // The value of label `name`, or nullptr.
  const std::string* Label(std::string_view labelName) const;
};

struct MetricsText {
  std::vector<MetricSample> samples;
  size_t skippedLines = 0;  // lines that were neither a comment nor a sample
};

// `name{label="value",...} value [timestamp]`, or false.
bool ParseSampleLine(std::string_view line, MetricSample& sample);
MetricsText ParseMetricsText(std::string_view text);

}  // namespace mqtt_gateway
