// The JSON and topics of the gateway: requests as a central host reads
// them, and every way an answer from the broker can be wrong.
#include "mqtt-gateway/payloads.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/cp936.h"

namespace mqtt_gateway {
namespace {

// RequestPayload keeps every text field byte for byte, including trailing blanks, quotes and empty
// lines, and writes both times as UTC with millisecond precision.
TEST(GatewayPayloads, ARequestReadsAsTheCentralHostExpectsIt) {
  HeldRequest request;
  request.id = "00ff00ff00ff00ff-17";
  request.program = "rovan";
  request.line = "Com1";
  request.terminal = "007";
  request.code = "KT  ";
  request.lines = {"KT  007", "开台 12 \"4人\"", ""};
  request.receivedUnixMs = 1765670400123;  // 2025-12-14T00:00:00.123Z
  // The deadline lies 17 882 ms after receipt, so where the received time shows .123 s the
  // deadline shows 18.005 s.
  request.deadlineUnixMs = 1765670418005;
  auto json = nlohmann::json::parse(RequestPayload(request));
  EXPECT_EQ(json["id"], "00ff00ff00ff00ff-17");
  EXPECT_EQ(json["program"], "rovan");
  EXPECT_EQ(json["line"], "Com1");
  EXPECT_EQ(json["terminal"], "007");
  EXPECT_EQ(json["code"], "KT  ") << "blanks kept";
  EXPECT_EQ(json["lines"], nlohmann::json({"KT  007", "开台 12 \"4人\"", ""}));
  EXPECT_EQ(json["received"], "2025-12-14T00:00:00.123Z");
  EXPECT_EQ(json["deadline"], "2025-12-14T00:00:18.005Z");
  // Zero milliseconds still gets a three-digit fraction, so every time in a payload has the same
  // width.
  EXPECT_EQ(Rfc3339Utc(0), "1970-01-01T00:00:00.000Z");

  // An expiry notice carries only the request id and the reason.
  auto expired = nlohmann::json::parse(ExpiredPayload("x-1", "late"));
  EXPECT_EQ(expired, nlohmann::json({{"id", "x-1"}, {"reason", "late"}}));
}

// ParseAnswer accepts only a JSON object with a non-empty string id of limited length and an array
// of text lines, each free of line breaks and control characters and convertible to CP936; unknown
// fields such as "extra" are ignored, and lines come back already in CP936.
TEST(GatewayPayloads, AnAnswerIsTakenOnlyWhenItCanBeWrittenAsItWasSent) {
  std::string reason;
  auto good = ParseAnswer(R"({"id":"ab-3","lines":["ZDCX 007","宫保鸡丁 28.00",""],"extra":1})", reason);
  ASSERT_TRUE(good) << reason;
  EXPECT_EQ(good->id, "ab-3");
  ASSERT_EQ(good->cp936Lines.size(), 3u);
  EXPECT_EQ(good->cp936Lines[1], platform::Utf8ToCp936("宫保鸡丁 28.00"));

  // Each row pairs a rejected payload with a piece of the expected reason; matching by substring
  // lets reasons add detail such as the id and the 1-based line number.
  struct Row {
    std::string payload;
    std::string reason;  // a part of it
  } rows[] = {
      {"", "no JSON"},
      {"{\"id\":\"a-1\",", "no JSON"},
      {"[1,2]", "no JSON object"},
      {R"({"lines":["x"]})", "has no id"},
      {R"({"id":"","lines":["x"]})", "has no id"},
      {R"({"id":7,"lines":["x"]})", "has no id"},
      {"{\"id\":\"" + std::string(65, 'a') + "\",\"lines\":[]}", "has no id"},
      {R"({"id":"a-1"})", "has no lines"},
      {R"({"id":"a-1","lines":"OK"})", "has no lines"},
      {R"({"id":"a-1","lines":["OK",5]})", "line 2 of the answer to a-1 is no text"},
      {R"({"id":"a-1","lines":["OK\nZDCX 008"]})", "line 1 of the answer to a-1 holds a line break"},
      {R"({"id":"a-1","lines":["ok","a\u0000b"]})", "line 2 of the answer to a-1 holds a control character"},
      {R"({"id":"a-1","lines":["caf\u00e9 \ud83d\ude00"]})", "without a CP936 form"},
      {"{\"id\":\"a-1\",\"lines\":[\"" + std::string(70000, 'x') + "\"]}", "over 65536"},
  };
  // The reason is cleared per row so text left by an earlier row cannot satisfy the check.
  for (const auto& row : rows) {
    reason.clear();
    EXPECT_FALSE(ParseAnswer(row.payload, reason)) << row.payload.substr(0, 60);
    EXPECT_NE(reason.find(row.reason), std::string::npos) << row.payload.substr(0, 60) << " -> " << reason;
  }
}

// A topic is taken only as base/program/line/terminal/kind with the base matched exactly
// ("store-1" is not "store-12"), a known program, a non-empty line other than "..", a terminal of
// exactly three digits and nothing after the kind; TopicName rebuilds the same string.
TEST(GatewayPayloads, OnlyThisSitesTerminalTopicsAreTaken) {
  const std::string base = "rovan-dorvik/store-12";
  std::string reason;
  auto topic = ParseTopic(base + "/dorvik/COM3/007/answer", base, reason);
  ASSERT_TRUE(topic) << reason;
  EXPECT_EQ(topic->program, "dorvik");
  EXPECT_EQ(topic->line, "COM3");
  EXPECT_EQ(topic->terminal, "007");
  EXPECT_EQ(topic->kind, "answer");
  EXPECT_EQ(TopicName(base, *topic), base + "/dorvik/COM3/007/answer");

  for (const std::string& bad :
       {std::string("rovan-dorvik/store-1/rovan/Com1/001/answer"), base, base + "/", base + "/rovan/Com1/001",
        base + "/rovan/Com1/001/answer/x", base + "/kitchen/Com1/001/answer", base + "/rovan/../001/answer",
        base + "/rovan/Com1/1/answer", base + "/rovan/Com1/abc/answer", base + "/rovan//001/answer"}) {
    EXPECT_FALSE(ParseTopic(bad, base, reason)) << bad;
    EXPECT_FALSE(reason.empty()) << bad;
  }
}

// The text is converted to CP936 and limited to 200 characters; "from" defaults to "000" when
// absent and otherwise must be a three-digit string, while a 5000-byte payload is refused on its
// size alone.
TEST(GatewayPayloads, AShortMessageForATerminalIsTakenOnlyWhenItsTextFitsTheScreen) {
  std::string reason;
  auto message = ParseTerminalMessage(R"({"text":"12号桌的菜已好","from":"200"})", reason);
  ASSERT_TRUE(message) << reason;
  EXPECT_EQ(message->from, "200");
  EXPECT_EQ(message->textCp936, platform::Utf8ToCp936("12号桌的菜已好"));
  message = ParseTerminalMessage(R"({"text":"hi"})", reason);
  ASSERT_TRUE(message) << reason;
  EXPECT_EQ(message->from, "000");

  struct Row {
    std::string payload;
    const char* reason;
  };
  const Row rows[] = {
      {"[]", "JSON object"},
      {R"({"from":"200"})", "no text"},
      {R"({"text":""})", "no text"},
      {R"({"text":"a\nb"})", "line break"},
      {R"({"text":"a\u0000b"})", "control character"},
      {R"({"text":"a\u001bb"})", "control character"},
      {R"({"text":"ok","from":"20"})", "three digits"},
      {R"({"text":"ok","from":200})", "three digits"},
      {R"({"text":"😀"})", "CP936"},
      {R"({"text":")" + std::string(201, 'x') + R"("})", "over 200"},
      {std::string(5000, ' '), "bytes"},
  };
  for (const auto& row : rows) {
    reason.clear();
    EXPECT_FALSE(ParseTerminalMessage(row.payload, reason)) << row.payload.substr(0, 60);
    EXPECT_NE(reason.find(row.reason), std::string::npos) << row.payload.substr(0, 60) << " -> " << reason;
  }
}

}  // namespace
}  // namespace mqtt_gateway
