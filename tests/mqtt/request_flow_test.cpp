// A request's life in the gateway on a real outbox file, with the broker
// and the programs played and a virtual clock: each request ends in exactly
// one of an answer handed over or an expiry published, whatever the broker
// does and wherever the gateway is killed.
#include "mqtt-gateway/request_flow.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/cp936.h"
#include "tests/support/temp_folder.h"

namespace mqtt_gateway {
namespace {

using Json = nlohmann::json;

constexpr int64_t kStart = 1765670400000;
const std::string kBase = "rovan-dorvik/site1";

struct Publication {
  std::string topic;
  Json payload;
  int mid;
};

struct HandOverCall {
  std::string id;
  std::vector<std::string> answer;
  bool again;
};

// The broker and the programs as the flow sees them.
struct Played {
  bool brokerTakes = true;
  int nextMid = 1;
  std::vector<Publication> published;
  bool waiting = true;
  HandOverResult writeResult = HandOverResult::Done;
  std::function<void()> whileWriting;  // e.g. a disk that stalls: the clock moves on
  bool mailboxThere = true;
  std::vector<HandOverCall> writes;
  std::vector<std::string> handOvers;  // ids whose notice was posted
  std::vector<std::string> log;

  FlowPorts Ports() {
    FlowPorts ports;
    ports.publish = [this](const std::string& topic, const std::string& payload) {
      if (!brokerTakes) return 0;
      published.push_back({topic, Json::parse(payload), nextMid});
      return nextMid++;
    };
    ports.stillWaiting = [this](const HeldRequest&) { return waiting; };
    ports.writeAnswer = [this](const HeldRequest& request, const std::vector<std::string>& answer, bool again) {
      writes.push_back({request.id, answer, again});
      if (whileWriting) whileWriting();
      return writeResult;
    };
    ports.postAnswer = [this](const HeldRequest& request) {
      if (mailboxThere) handOvers.push_back(request.id);
      return mailboxThere;
    };
    ports.servesLine = [](const std::string& program, const std::string& line) {
      return (program == "rovan" && line == "Com1") || (program == "dorvik" && line == "COM3");
    };
    ports.log = [this](const std::string& text) { log.push_back(text); };
    return ports;
  }
  std::vector<Publication> On(const std::string& suffix) const {
    std::vector<Publication> found;
    for (const auto& p : published) {
      if (p.topic.size() >= suffix.size() && p.topic.compare(p.topic.size() - suffix.size(), suffix.size(), suffix) == 0) {
        found.push_back(p);
      }
    }
    return found;
  }
};

// One gateway run: its outbox on the folder, its flow, its clock.
struct Gateway {
  Gateway(const std::string& folder, Played& played, int64_t& now) {
    std::string reason;
    outbox = DurableOutbox::Open(folder, reason);
    EXPECT_TRUE(outbox) << reason;
    flow = std::make_unique<RequestFlow>(*outbox, kBase, played.Ports(), AnswerLimits{}, [&now] { return now; });
  }
  std::unique_ptr<DurableOutbox> outbox;
  std::unique_ptr<RequestFlow> flow;
};

TakenRequest Order(const std::string& program = "rovan") {
  TakenRequest request;
  request.program = program;
  request.line = program == "rovan" ? "Com1" : "COM3";
  request.terminal = "007";
  request.code = "DC  ";
  request.linesUtf8 = {"DC   007", "0012 01 00004 12:30:10"};
  request.port = 1;
  request.programPid = 4242;
  return request;
}

std::string AnswerTopic(const std::string& program = "rovan", const std::string& terminal = "007") {
  return kBase + "/" + program + "/" + (program == "rovan" ? "Com1" : "COM3") + "/" + terminal + "/answer";
}

std::string AnswerPayload(const std::string& id) { return Json{{"id", id}, {"lines", {"下单成功"}}}.dump(); }

class RequestFlowTest : public ::testing::Test {
 protected:
  testing_support::TempFolder folder;
  Played played;
  int64_t now = kStart;
  std::unique_ptr<Gateway> gateway = std::make_unique<Gateway>(folder.Path(), played, now);

  RequestFlow& Flow() { return *gateway->flow; }
  // A SIGKILL and a start: nothing survives but the outbox file.
  void Restart() {
    gateway.reset();
    gateway = std::make_unique<Gateway>(folder.Path(), played, now);
    Flow().Recover();
  }
  std::string TakeOne(const TakenRequest& request = Order()) {
    EXPECT_TRUE(Flow().Take(request));
    return gateway->outbox->Pending().back().id;
  }
  void AckAll() {
    for (const auto& p : played.published) Flow().OnPublished(p.mid);
  }
};

TEST_F(RequestFlowTest, AnAnswerInTimeIsHandedOverOnceAndNeverExpires) {
  Flow().OnConnected();
  std::string id = TakeOne();
  auto request = played.On("/rovan/Com1/007/request").at(0).payload;
  EXPECT_EQ(request["code"], "DC  ");
  EXPECT_EQ(request["deadline"], "2025-12-14T00:00:18.000Z");  // 20 s less the 2 s margin
  AckAll();

  now += 17999;
  Flow().OnAnswer(AnswerTopic(), AnswerPayload(id));
  ASSERT_EQ(played.handOvers.size(), 1u);
  EXPECT_EQ(played.handOvers[0], id);
  ASSERT_EQ(played.writes.size(), 1u);
  EXPECT_FALSE(played.writes[0].again);
  EXPECT_EQ(played.writes[0].answer, std::vector<std::string>{platform::Utf8ToCp936("下单成功")});

  Flow().OnAnswer(AnswerTopic(), AnswerPayload(id));  // the central host sent it twice
  now += 60000;
  Flow().Tick();
  EXPECT_EQ(played.handOvers.size(), 1u);
  EXPECT_TRUE(played.On("/expired").empty());
  auto errors = played.On("/gateway/errors");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload["id"], id);
  EXPECT_NE(errors[0].payload["reason"].get<std::string>().find("twice"), std::string::npos);
  EXPECT_EQ(gateway->outbox->Pending().size(), 0u);
}

TEST_F(RequestFlowTest, EachProgramsRequestExpiresAtItsLimitLessTheMarginAndALateAnswerIsNeverHandedOver) {
  struct Case {
    std::string program;
    int64_t expiresAfterMs;
  };
  for (const Case& c : {Case{"rovan", 18000}, Case{"dorvik", 13000}}) {
    SCOPED_TRACE(c.program);
    played.published.clear();
    Flow().OnConnected();
    std::string id = TakeOne(Order(c.program));
    now += c.expiresAfterMs - 1;
    Flow().Tick();
    EXPECT_TRUE(played.On("/expired").empty());
    EXPECT_EQ(Flow().NextDueUnixMs(), now + 1);
    now += 1;
    Flow().Tick();
    auto expired = played.On("/" + c.program + "/" + (c.program == "rovan" ? "Com1" : "COM3") + "/007/expired");
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].payload, (Json{{"id", id}, {"reason", "deadline"}}));

    Flow().OnAnswer(AnswerTopic(c.program), AnswerPayload(id));
    EXPECT_TRUE(played.handOvers.empty());
    ASSERT_EQ(played.On("/expired").size(), 2u);
    EXPECT_EQ(played.On("/expired")[1].payload["reason"], "late");
    AckAll();
  }
}

TEST_F(RequestFlowTest, TheDeadlineCountsFromTheNoticeNotFromWhenTheOutboxTookIt) {
  Flow().OnConnected();
  TakenRequest request = Order();
  request.noticeUnixMs = now - 700;  // the disk took the requests read before it first
  TakeOne(request);
  auto published = played.On("/request").at(0).payload;
  EXPECT_EQ(published["received"], "2025-12-13T23:59:59.300Z");
  EXPECT_EQ(published["deadline"], "2025-12-14T00:00:17.300Z");
  now += 17300;
  Flow().Tick();
  EXPECT_EQ(played.On("/expired").size(), 1u);
}

// Read late (a stalled gateway), a request's deadline has not come when the
// program has already given up on it and handed over the next one of the
// port, with the same text: the answer to the first must not answer it.
TEST_F(RequestFlowTest, TheNextRequestOfAPortEndsTheOneBeforeEvenWithTheSameText) {
  Flow().OnConnected();
  std::string first = TakeOne();
  TakenRequest otherPort = Order();
  otherPort.port = 2;
  std::string unaffected = TakeOne(otherPort);
  std::string second = TakeOne();
  auto expired = played.On("/expired");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].payload, (Json{{"id", first}, {"reason", "not-waiting"}}));
  Flow().OnAnswer(AnswerTopic(), AnswerPayload(first));
  EXPECT_TRUE(played.handOvers.empty());
  Flow().OnAnswer(AnswerTopic(), AnswerPayload(unaffected));
  Flow().OnAnswer(AnswerTopic(), AnswerPayload(second));
  ASSERT_EQ(played.handOvers.size(), 2u);
  EXPECT_EQ(played.handOvers[0], unaffected);
  EXPECT_EQ(played.handOvers[1], second);
}

TEST_F(RequestFlowTest, AnAnswerTheTimerHadNotYetExpiredIsStillLateAfterTheDeadline) {
  Flow().OnConnected();
  std::string id = TakeOne();
  now += 18000;
  Flow().OnAnswer(AnswerTopic(), AnswerPayload(id));
  EXPECT_TRUE(played.handOvers.empty());
  ASSERT_EQ(played.On("/expired").size(), 1u);
  EXPECT_EQ(played.On("/expired")[0].payload["reason"], "late");
  Flow().Tick();
  EXPECT_EQ(played.On("/expired").size(), 1u);
}

TEST_F(RequestFlowTest, WithTheBrokerAwayRequestsAndExpiriesWaitAndGoOutInOrderWithTheSameIds) {
  std::string id = TakeOne(Order());  // taken before the broker was ever reached
  ASSERT_TRUE(played.published.empty());
  Flow().OnConnected();
  ASSERT_EQ(played.On("/request").size(), 1u);
  EXPECT_EQ(played.On("/request")[0].payload["id"], id);
  // The broker went away before acknowledging it; the deadline passes meanwhile.
  Flow().OnDisconnected();
  now += 18000;
  Flow().Tick();
  EXPECT_EQ(played.On("/expired").size(), 0u);

  // The link sends its unacknowledged request again itself as the session
  // comes back; a connection that goes by without acknowledging it (a broker
  // that lost the session) has the flow publish it anew, same id.
  played.published.clear();
  Flow().OnConnected();
  ASSERT_EQ(played.published.size(), 1u);
  EXPECT_EQ(played.published[0].topic, kBase + "/rovan/Com1/007/expired");
  Flow().OnDisconnected();
  played.published.clear();
  Flow().OnConnected();
  ASSERT_EQ(played.published.size(), 1u);
  EXPECT_EQ(played.published[0].topic, kBase + "/rovan/Com1/007/request");
  EXPECT_EQ(played.published[0].payload["id"], id);
  AckAll();
  Flow().OnDisconnected();
  played.published.clear();
  Flow().OnConnected();
  ASSERT_EQ(played.published.size(), 1u);
  EXPECT_EQ(played.published[0].topic, kBase + "/rovan/Com1/007/expired");
  AckAll();
  played.published.clear();
  Flow().OnDisconnected();
  Flow().OnConnected();
  EXPECT_TRUE(played.published.empty()) << "acknowledged publications are not made again";
}

TEST_F(RequestFlowTest, AnExpiryTheBrokerNeverAcknowledgedIsPublishedAgainAfterAKill) {
  Flow().OnConnected();
  std::string id = TakeOne();
  AckAll();
  now += 18000;
  Flow().Tick();
  ASSERT_EQ(played.On("/expired").size(), 1u);
  Restart();
  played.published.clear();
  Flow().OnConnected();
  ASSERT_EQ(played.published.size(), 1u);
  EXPECT_EQ(played.published[0].payload, (Json{{"id", id}, {"reason", "deadline"}}));
}

// The gateway killed after deciding an answer and before the hand-over is
// known to be done.
TEST_F(RequestFlowTest, AHandOverAKillInterruptedIsMadeAgainOrSettledNeverLeftUndecided) {
  struct Case {
    const char* name;
    int64_t downMs;      // how long the gateway was away
    bool stillWaiting;   // the program's request file still holds it
    bool posting;        // the notice was about to be posted when the kill came
    bool handedOverAgain;
    const char* expiry;  // "" none
  };
  const Case cases[] = {
      {"back in time: made again", 1000, true, false, true, ""},
      {"back in time, about to post: made again", 1000, true, true, true, ""},
      {"back too late, about to post: it was posted", 30000, true, true, false, ""},
      {"back too late, never about to post: withdrawn", 30000, true, false, false, "gateway-restart"},
      {"program moved on, never about to post: withdrawn", 1000, false, false, false, "gateway-restart"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    played = Played{};
    now = kStart;
    Flow().OnConnected();
    std::string id = TakeOne();
    AckAll();
    ASSERT_TRUE(gateway->outbox->DecideAnswer(id, {"OK"}));
    if (c.posting) {
      ASSERT_TRUE(gateway->outbox->MarkPosting(id));
    }
    // the kill comes here
    now += c.downMs;
    played.waiting = c.stillWaiting;
    Restart();
    Flow().OnConnected();
    ASSERT_EQ(played.handOvers.size(), c.handedOverAgain ? 1u : 0u);
    if (c.handedOverAgain) {
      ASSERT_EQ(played.writes.size(), 1u);
      EXPECT_TRUE(played.writes[0].again);
      EXPECT_EQ(played.writes[0].answer, std::vector<std::string>{"OK"});
    }
    auto expired = played.On("/expired");
    if (*c.expiry == '\0') {
      EXPECT_TRUE(expired.empty());
      EXPECT_EQ(gateway->outbox->Find(id)->answered, true);
    } else {
      ASSERT_EQ(expired.size(), 1u);
      EXPECT_EQ(expired[0].payload["reason"], c.expiry);
    }
    AckAll();
    EXPECT_TRUE(gateway->outbox->Pending().empty());
    // A later run finds nothing more to do for it.
    played.published.clear();
    played.handOvers.clear();
    Restart();
    Flow().OnConnected();
    EXPECT_TRUE(played.published.empty());
    EXPECT_TRUE(played.handOvers.empty());
  }
}

// A kill after the answer file is written and before the decision is on
// disk: no notice ever announced the file, and the request waits on.
TEST_F(RequestFlowTest, AKillBeforeTheDecisionLeavesTheRequestWaitingAndItExpires) {
  struct Killed {};
  Flow().OnConnected();
  std::string id = TakeOne();
  AckAll();
  played.whileWriting = [] { throw Killed{}; };  // the file is written; the kill comes before anything else
  EXPECT_THROW(Flow().OnAnswer(AnswerTopic(), AnswerPayload(id)), Killed);
  played.whileWriting = nullptr;
  Restart();
  Flow().OnConnected();
  EXPECT_TRUE(played.handOvers.empty());
  now += 18000;
  Flow().Tick();
  auto expired = played.On("/expired");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].payload, (Json{{"id", id}, {"reason", "deadline"}}));
  EXPECT_TRUE(played.handOvers.empty());
}

// A disk that stalls between taking the answer and posting its notice: past
// the program's own wait the notice would come in vain.
TEST_F(RequestFlowTest, AnAnswerReadyTooLateForTheProgramsWaitIsWithdrawnNotPosted) {
  Flow().OnConnected();
  std::string id = TakeOne();
  AckAll();
  now += 17700;  // 300 ms before the deadline
  played.whileWriting = [&] { now += 3000; };
  Flow().OnAnswer(AnswerTopic(), AnswerPayload(id));
  EXPECT_TRUE(played.handOvers.empty());
  auto expired = played.On("/expired");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].payload, (Json{{"id", id}, {"reason", "late"}}));
  EXPECT_FALSE(gateway->outbox->Find(id)->answered);
}

TEST_F(RequestFlowTest, AnAnswerThatCannotBeHandedOverBecomesAnExpiry) {
  struct Case {
    bool waiting;
    HandOverResult result;
    bool mailboxThere;
    const char* reason;
  };
  for (const Case& c : {Case{false, HandOverResult::Done, true, "not-waiting"},
                        Case{true, HandOverResult::NotWaiting, true, "not-waiting"},
                        Case{true, HandOverResult::ProgramGone, true, "program-gone"},
                        Case{true, HandOverResult::Failed, true, "write-failed"},
                        Case{true, HandOverResult::Done, false, "program-gone"}}) {
    SCOPED_TRACE(c.reason);
    played = Played{};
    played.waiting = c.waiting;
    played.writeResult = c.result;
    played.mailboxThere = c.mailboxThere;
    Flow().OnConnected();
    std::string id = TakeOne();
    Flow().OnAnswer(AnswerTopic(), AnswerPayload(id));
    auto expired = played.On("/expired");
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].payload, (Json{{"id", id}, {"reason", c.reason}}));
    EXPECT_FALSE(gateway->outbox->Find(id)->answered);
    now += 60000;
    Flow().Tick();
    EXPECT_EQ(played.On("/expired").size(), 1u);
    AckAll();
  }
}

TEST_F(RequestFlowTest, BadAnswersAreReportedOnTheErrorsTopicAndNeverHandedOver) {
  Flow().OnConnected();
  std::string id = TakeOne();
  struct Case {
    std::string topic;
    std::string payload;
    const char* reasonHas;
  };
  const Case cases[] = {
      {AnswerTopic(), "not json", "JSON"},
      {AnswerTopic(), R"({"lines":["x"]})", "id"},
      {AnswerTopic(), std::string(70000, ' '), "bytes"},
      {AnswerTopic(), AnswerPayload("0123456789abcdef-99"), "unknown"},
      {AnswerTopic(), AnswerPayload("another-site-1"), "unknown"},
      {AnswerTopic("rovan", "008"), AnswerPayload(id), "rovan/Com1/007"},
      {kBase + "/rovan/Com9/007/answer", AnswerPayload(id), "Com9"},
      {kBase + "/rovan/Com1/7/answer", AnswerPayload(id), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic + " " + c.payload.substr(0, 40));
    played.published.clear();
    Flow().OnAnswer(c.topic, c.payload);
    auto errors = played.On("/gateway/errors");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload["topic"], c.topic);
    EXPECT_NE(errors[0].payload["reason"].get<std::string>().find(c.reasonHas), std::string::npos)
        << errors[0].payload.dump();
  }
  EXPECT_TRUE(played.handOvers.empty());
  // The request itself still waits for its real answer.
  Flow().OnAnswer(AnswerTopic(), AnswerPayload(id));
  EXPECT_EQ(played.handOvers.size(), 1u);
}

TEST_F(RequestFlowTest, ALateAnswerIsReportedOnExpiredOnceAndAFloodOfBadAnswersOnlyUpToALimit) {
  Flow().OnConnected();
  std::string id = TakeOne();
  now += 18000;
  Flow().Tick();
  for (int i = 0; i < 3; ++i) Flow().OnAnswer(AnswerTopic(), AnswerPayload(id));
  auto expired = played.On("/expired");
  ASSERT_EQ(expired.size(), 2u);
  EXPECT_EQ(expired[0].payload["reason"], "deadline");
  EXPECT_EQ(expired[1].payload["reason"], "late");
  EXPECT_EQ(played.On("/gateway/errors").size(), 2u) << "the repeats: on the errors topic";

  played.published.clear();
  now += 60000;  // a new window
  for (int i = 0; i < 500; ++i) Flow().OnAnswer(AnswerTopic(), "not json");
  auto errors = played.On("/gateway/errors");
  ASSERT_EQ(errors.size(), 50u);
  EXPECT_TRUE(errors.back().payload.contains("more"));
  now += 10000;
  Flow().OnAnswer(AnswerTopic(), "not json");
  EXPECT_EQ(played.On("/gateway/errors").size(), 51u) << "reported again in the next window";
}

TEST_F(RequestFlowTest, APublicationTheBrokerRefusedIsPublishedAgainAfterTheNextReconnection) {
  Flow().OnConnected();
  std::string id = TakeOne();
  Flow().OnPublished(played.published[0].mid, true);
  EXPECT_FALSE(gateway->outbox->Find(id)->published);
  played.published.clear();
  Flow().OnDisconnected();
  Flow().OnConnected();
  ASSERT_EQ(played.On("/request").size(), 1u);
  EXPECT_EQ(played.On("/request")[0].payload["id"], id);
}

// Another process holds the outbox's lock when the deadline comes: the
// expiry cannot be recorded, and is tried again until it can.
TEST_F(RequestFlowTest, AnExpiryTheDiskRefusedIsTriedAgainUntilItIsRecorded) {
  Flow().OnConnected();
  std::string id = TakeOne();
  AckAll();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((folder.Path() + "/outbox.sqlite").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  now += 18000;
  Flow().Tick();  // waits out the busy time, then gives up for now
  EXPECT_TRUE(played.On("/expired").empty());
  EXPECT_EQ(Flow().Waiting(), 1u);
  EXPECT_EQ(Flow().NextDueUnixMs(), now + 1000);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  now += 1000;
  Flow().Tick();
  auto expired = played.On("/expired");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].payload, (Json{{"id", id}, {"reason", "deadline"}}));
  EXPECT_EQ(Flow().Waiting(), 0u);
}

TEST_F(RequestFlowTest, RequestsOfAProgramThatEndedExpireAtOnce) {
  Flow().OnConnected();
  std::string id = TakeOne();
  TakenRequest other = Order("dorvik");
  other.programPid = 5151;
  std::string otherId = TakeOne(other);
  Flow().OnProgramEnded(4242);
  auto expired = played.On("/expired");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].payload, (Json{{"id", id}, {"reason", "program-ended"}}));
  EXPECT_EQ(Flow().Waiting(), 1u);
}

TEST_F(RequestFlowTest, ATimeQueryOrShortMessageIsPublishedWithoutDeadlineAndDoneOnceTheBrokerHasIt) {
  Flow().OnConnected();
  TakenRequest message = Order();
  message.code = "DX  ";
  message.linesUtf8 = {"DX   007", "200 你好"};
  message.awaitsAnswer = false;
  std::string id = TakeOne(message);
  auto request = played.On("/request")[0].payload;
  EXPECT_EQ(request["awaits_answer"], false);
  EXPECT_FALSE(request.contains("deadline"));
  now += 3600000;
  Flow().Tick();
  EXPECT_TRUE(played.On("/expired").empty());
  AckAll();
  EXPECT_TRUE(gateway->outbox->Pending().empty());
  Flow().OnAnswer(AnswerTopic(), AnswerPayload(id));
  EXPECT_TRUE(played.handOvers.empty());
}

TEST_F(RequestFlowTest, RequestsWaitingAcrossAKillStillTakeTheirAnswerOrExpire) {
  Flow().OnConnected();
  std::string answered = TakeOne();
  TakenRequest otherPort = Order();
  otherPort.port = 2;
  std::string expires = TakeOne(otherPort);
  AckAll();
  now += 5000;
  Restart();
  Flow().OnConnected();
  EXPECT_TRUE(played.On("/expired").empty());
  Flow().OnAnswer(AnswerTopic(), AnswerPayload(answered));
  ASSERT_EQ(played.handOvers.size(), 1u);
  EXPECT_EQ(played.handOvers[0], answered);
  now += 13000;
  Flow().Tick();
  ASSERT_EQ(played.On("/expired").size(), 1u);
  EXPECT_EQ(played.On("/expired")[0].payload["id"], expires);
}

}  // namespace
}  // namespace mqtt_gateway
