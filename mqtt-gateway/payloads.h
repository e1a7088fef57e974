#pragma once
// What the gateway publishes and takes on the broker: the JSON of requests,
// answers and expiries, and the topics of a site's terminals. Answers come
// from outside: every way one can be wrong has a reason a central host can
// act on, and none throws.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt-gateway/durable_outbox.h"

namespace mqtt_gateway {

inline constexpr size_t kLargestAnswerPayload = 64 * 1024;
inline constexpr size_t kLongestId = 64;

// "2026-12-14T02:05:00.123Z"
std::string Rfc3339Utc(int64_t unixMs);

std::string RequestPayload(const HeldRequest& request);
std::string ExpiredPayload(const std::string& id, const std::string& reason);

struct Answer {
  std::string id;
  std::vector<std::string> cp936Lines;  // as the answer file takes them
};
std::optional<Answer> ParseAnswer(std::string_view payload, std::string& reason);

// A short message for a terminal: {"text": "...", "from": "200"}; the
// sender is "000" when left out.
inline constexpr size_t kLargestMessagePayload = 4096;
inline constexpr size_t kLongestMessageText = 200;  // CP936 bytes, a few screens
struct TerminalMessage {
  std::string from = "000";
  std::string textCp936;
};
std::optional<TerminalMessage> ParseTerminalMessage(std::string_view payload, std::string& reason);

// A terminal's topic under the gateway's base ("<prefix>/<site>"):
// "<base>/<program>/<line>/<terminal>/<kind>".
struct TerminalTopic {
  std::string program;   // "rovan" or "dorvik"
  std::string line;      // as the register names it
  std::string terminal;  // three digits
  std::string kind;      // "request", "answer", "expired", "message"
};
std::string TopicName(std::string_view base, const TerminalTopic& topic);
std::optional<TerminalTopic> ParseTopic(std::string_view topic, std::string_view base, std::string& reason);

}  // namespace mqtt_gateway
