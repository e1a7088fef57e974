/*
 * Builds the JSON the gateway publishes for held requests and expiries, and checks what comes in
 * from the broker (answers, terminal messages, topic names). Each parser returns nullopt and fills
 * `reason` with a readable cause instead of throwing; `reason` is left untouched on success.
 * Incoming text is checked for line breaks and control characters, then converted exactly to CP936
 * for the files the programs read. TopicName joins a base and four fields with slashes, and
 * ParseTopic splits a topic back into those fields and checks the first three.
 */
#include "mqtt-gateway/payloads.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>

#include "platform/cp936.h"

namespace mqtt_gateway {

namespace {

using Json = nlohmann::json;

// Text from the request files is UTF-8 already; anything that is not is
// replaced rather than thrown over.
std::string Dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Exactly three ASCII digits: "007" passes, "7" and "1000" do not.
bool IsTerminalNumber(std::string_view text) {
  return text.size() == 3 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A line name a register could hold: letters and digits (Com1, COM3).
bool IsLineName(std::string_view text) {
  // Up to 16 ASCII letters or digits; without a slash, a line name can never add a topic level.
  return !text.empty() && text.size() <= 16 &&
         text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") ==
             std::string_view::npos;
}

// A terminal's screen shows text; a control character (a NUL, an escape)
// would end a file's line early or reach the screen as a command.
bool HasControlCharacter(std::string_view text) {
  // Walks bytes, so UTF-8 multibyte sequences (all bytes 0x80 and up) pass; only C0 codes, tab
  // included, and DEL are refused.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string Rfc3339Utc(int64_t unixMs) {
  // Division truncates toward zero, so a negative time needs the borrow below: -1 ms gives seconds
  // 0 and millis -1, corrected to -1 s and 999 ms, which prints as 1969-12-31T23:59:59.999Z.
  time_t seconds = static_cast<time_t>(unixMs / 1000);
  int millis = static_cast<int>(unixMs % 1000);
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[80];  // room for any int the compiler can imagine
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text;
}

std::string RequestPayload(const HeldRequest& request) {
  // Every payload carries exactly one of "deadline" or "awaits_answer": false, never both.
  Json json = {{"id", request.id},
               {"program", request.program},
               {"line", request.line},
               {"terminal", request.terminal},
               {"code", request.code},
               {"lines", request.lines},
               {"received", Rfc3339Utc(request.receivedUnixMs)}};
  // A time query or a terminal's short message awaits no answer, so it has no deadline.
  if (request.awaitsAnswer) {
    json["deadline"] = Rfc3339Utc(request.deadlineUnixMs);
  } else {
    json["awaits_answer"] = false;
  }
  return Dump(json);
}

std::string ExpiredPayload(const std::string& id, const std::string& reason) {
  return Dump(Json{{"id", id}, {"reason", reason}});
}

std::optional<Answer> ParseAnswer(std::string_view payload, std::string& reason) {
  // The size check comes before parsing, so the parser never sees more than kLargestAnswerPayload
  // bytes.
  if (payload.size() > kLargestAnswerPayload) {
    reason = "the answer is " + std::to_string(payload.size()) + " bytes, over " +
             std::to_string(kLargestAnswerPayload);
    return std::nullopt;
  }
  // With exceptions off, malformed input yields a discarded value rather than a throw.
  Json json = Json::parse(payload, nullptr, false);
  if (json.is_discarded()) {
    reason = "the answer is no JSON";
    return std::nullopt;
  }
  if (!json.is_object()) {
    reason = "the answer is no JSON object";
    return std::nullopt;
  }
  auto id = json.find("id");
  // The length limit counts bytes of the UTF-8 text, not characters.
  if (id == json.end() || !id->is_string() || id->get_ref<const std::string&>().empty() ||
      id->get_ref<const std::string&>().size() > kLongestId) {
    reason = "the answer has no id (a text of 1 to " + std::to_string(kLongestId) + " characters)";
    return std::nullopt;
  }
  Answer answer;
  answer.id = id->get<std::string>();
  auto lines = json.find("lines");
  if (lines == json.end() || !lines->is_array()) {
    reason = "the answer to " + answer.id + " has no lines (a list of texts)";
    return std::nullopt;
  }
  // An empty list is accepted and gives an answer with no lines; the order of lines is kept.
  for (size_t i = 0; i < lines->size(); ++i) {
    const Json& line = (*lines)[i];
    std::string where = "line " + std::to_string(i + 1) + " of the answer to " + answer.id;
    if (!line.is_string()) {
      reason = where + " is no text";
      return std::nullopt;
    }
    const std::string& text = line.get_ref<const std::string&>();
    // A line break would split the line in the answer file.
    if (text.find_first_of("\r\n") != std::string::npos) {
      reason = where + " holds a line break";
      return std::nullopt;
    }
    // This check would also catch CR and LF; the separate check above gives those a more precise
    // reason.
    if (HasControlCharacter(text)) {
      reason = where + " holds a control character";
      return std::nullopt;
    }
    // Fails the whole answer if any one character has no CP936 form, rather than substituting.
    auto cp936 = platform::Utf8ToCp936Exactly(text);
    if (!cp936) {
      reason = where + " has characters without a CP936 form";
      return std::nullopt;
    }
    answer.cp936Lines.push_back(std::move(*cp936));
  }
  return answer;
}

std::optional<TerminalMessage> ParseTerminalMessage(std::string_view payload, std::string& reason) {
  if (payload.size() > kLargestMessagePayload) {
    reason = "the message is " + std::to_string(payload.size()) + " bytes, over " +
             std::to_string(kLargestMessagePayload);
    return std::nullopt;
  }
  Json json = Json::parse(payload, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    reason = "the message is no JSON object";
    return std::nullopt;
  }
  TerminalMessage message;
  auto from = json.find("from");
  // "from" may be left out, and then the sender keeps the struct's default "000".
  if (from != json.end()) {
    if (!from->is_string() || !IsTerminalNumber(from->get_ref<const std::string&>())) {
      reason = "the message's sender (from) is not three digits";
      return std::nullopt;
    }
    message.from = from->get<std::string>();
  }
  auto text = json.find("text");
  if (text == json.end() || !text->is_string() || text->get_ref<const std::string&>().empty()) {
    reason = "the message has no text";
    return std::nullopt;
  }
  const std::string& utf8 = text->get_ref<const std::string&>();
  if (utf8.find_first_of("\r\n") != std::string::npos) {
    reason = "the message's text holds a line break";
    return std::nullopt;
  }
  if (HasControlCharacter(utf8)) {
    reason = "the message's text holds a control character";
    return std::nullopt;
  }
  auto cp936 = platform::Utf8ToCp936Exactly(utf8);
  if (!cp936) {
    reason = "the message's text has characters without a CP936 form";
    return std::nullopt;
  }
  // The limit applies after conversion, in CP936 bytes: a Chinese character takes two bytes, so
  // 100 such characters already reach the 200-byte limit.
  if (cp936->size() > kLongestMessageText) {
    reason = "the message's text is " + std::to_string(cp936->size()) + " bytes in CP936, over " +
             std::to_string(kLongestMessageText);
    return std::nullopt;
  }
  message.textCp936 = std::move(*cp936);
  return message;
}

std::string TopicName(std::string_view base, const TerminalTopic& topic) {
  return std::string(base) + "/" + topic.program + "/" + topic.line + "/" + topic.terminal + "/" + topic.kind;
}

std::optional<TerminalTopic> ParseTopic(std::string_view topic, std::string_view base, std::string& reason) {
  // The topic must start with the base and a slash, and have more after it: with base "p/s",
  // "p/s/rovan/Com1/001/answer" leaves "rovan/Com1/001/answer" for the split.
  if (topic.size() <= base.size() + 1 || topic.substr(0, base.size()) != base || topic[base.size()] != '/') {
    reason = "the topic " + std::string(topic) + " is not under " + std::string(base);
    return std::nullopt;
  }
  std::vector<std::string> parts;
  std::string_view rest = topic.substr(base.size() + 1);
  // Empty segments are kept: "rovan//001/answer" gives an empty line name that IsLineName then
  // refuses, and a trailing slash makes a fifth part.
  for (size_t at = 0;;) {
    size_t slash = rest.find('/', at);
    parts.emplace_back(rest.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (parts.size() != 4) {
    reason = "the topic " + std::string(topic) + " is not <program>/<line>/<terminal>/<kind>";
    return std::nullopt;
  }
  TerminalTopic parsed{parts[0], parts[1], parts[2], parts[3]};
  // Only program, line and terminal are checked here; the kind passes as it stands.
  if (parsed.program != "rovan" && parsed.program != "dorvik") {
    reason = "the topic " + std::string(topic) + " names no program (rovan or dorvik)";
  } else if (!IsLineName(parsed.line)) {
    reason = "the topic " + std::string(topic) + " names no line";
  } else if (!IsTerminalNumber(parsed.terminal)) {
    reason = "the topic " + std::string(topic) + " names no terminal (three digits)";
  } else {
    return parsed;
  }
  // Reached only from the three refusing branches, each of which has set `reason`.
  return std::nullopt;
}

}  // namespace mqtt_gateway
