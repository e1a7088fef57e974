/*
 * Plays the central host on an MQTT broker for the chaos test. It takes the gateway's requests,
 * plans an answer for each, and publishes those answers now, late, twice, repeatedly or never. The
 * mosquitto network thread only queues arriving messages under lock_. Step, called from the test's
 * own loop, drains that queue, handles each message, publishes the answers in due_ whose time has
 * come, and posts queued message bursts. Requests are kept in taken_ by id, and every observation
 * goes to the shared History. Holding reads that state to tell whether answers are still owed or
 * not yet shown by a terminal.
 */
#include "tools/chaos/central_host.h"

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <nlohmann/json.hpp>

#include "tools/chaos/chaos_host.h"

namespace chaos {

namespace {

using Json = nlohmann::json;

// How an answer is timed against the gateway's deadline. Plan picks one by a draw when chaotic_ is
// set, and Now otherwise.
enum class Reply { Now, LateIn, LateOut, LateRepeated, Never, Twice, TwiceLate };

int64_t NowUnixMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// "2026-12-14T02:05:00.123Z" as the gateway writes it; 0 when it is not.
int64_t ParseRfc3339(const std::string& text) {
  // Only the exact form with three fraction digits and a final Z parses. Year and month are
  // shifted to tm's bases of 1900 and 0, timegm reads the fields as UTC, and the milliseconds are
  // added. Anything else gives 0, which OnRequest treats as no deadline.
  std::tm utc{};
  int millis = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &utc.tm_hour,
                  &utc.tm_min, &utc.tm_sec, &millis) != 7) {
    return 0;
  }
  utc.tm_year -= 1900;
  utc.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&utc)) * 1000 + millis;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string Text(const Json& json, const char* key) {
  auto it = json.find(key);
  return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

CentralHost::CentralHost(Program program, std::string base, History& history, Rng rng, std::function<double()> now,
                         int session)
    : program_(program), base_(std::move(base)), history_(history), rng_(rng), now_(std::move(now)), session_(session) {}

CentralHost::~CentralHost() {
  if (mosq_ == nullptr) return;
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, true);
  mosquitto_destroy(mosq_);
}

bool CentralHost::Connect(int port, std::string& error) {
  static std::once_flag ready;
  // mosquitto_lib_init runs once per process, however many hosts are made.
  std::call_once(ready, [] { mosquitto_lib_init(); });
  // A persistent session: what the gateway publishes while we reconnect waits for us.
  std::string id = Cat("chaos-central-", ProgramName(program_), "-", session_);
  // The client id depends on the program and the session, so each session keeps its own persistent
  // session. `this` becomes the userdata that every callback receives.
  mosq_ = mosquitto_new(id.c_str(), false, this);
  if (mosq_ == nullptr) {
    error = "cannot make an MQTT client";
    return false;
  }
  mosquitto_connect_callback_set(mosq_, &CentralHost::OnConnect);
  mosquitto_disconnect_callback_set(mosq_, &CentralHost::OnDisconnect);
  mosquitto_message_callback_set(mosq_, &CentralHost::OnMessage);
  // Back soon after the broker: the drain waits for what it still owes us.
  mosquitto_reconnect_delay_set(mosq_, 1, 2, false);
  int rc = mosquitto_connect_async(mosq_, "127.0.0.1", port, 10);
  // loop_start runs the network thread that calls the callbacks below. It shares incoming_ (under
  // lock_) and connected_ with Step.
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_start(mosq_);
  if (rc != MOSQ_ERR_SUCCESS) {
    error = Cat("the central host cannot connect: ", mosquitto_strerror(rc));
    return false;
  }
  return true;
}

void CentralHost::OnConnect(mosquitto* mosq, void* self, int rc) {
  auto* host = static_cast<CentralHost*>(self);
  if (rc != 0) return;
  std::string base = host->base_;
  // The subscriptions are renewed in every connect callback, so they hold after each reconnect.
  // QoS 1 fits the persistent session, so messages published while away can be queued for this
  // host.
  for (const std::string& pattern : {base + "/+/+/+/request", base + "/+/+/+/expired", base + "/gateway/errors",
                                     base + "/gateway/state"}) {
    mosquitto_subscribe(mosq, nullptr, pattern.c_str(), 1);
  }
  host->connected_ = true;
}

void CentralHost::OnDisconnect(mosquitto*, void* self, int) { static_cast<CentralHost*>(self)->connected_ = false; }

void CentralHost::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto* host = static_cast<CentralHost*>(self);
  // The handler only copies the message, stamped with now_(), and queues it, so the network thread
  // touches no other host state. A negative payload length counts as empty.
  Incoming in{host->now_(), message->topic != nullptr ? message->topic : "",
              std::string(static_cast<const char*>(message->payload), static_cast<size_t>(std::max(0, message->payloadlen))),
              message->retain};
  std::lock_guard guard(host->lock_);
  host->incoming_.push_back(std::move(in));
}

void CentralHost::Record(EventKind kind, int terminal, const std::string& token, const std::string& code,
                         const std::string& detail, const std::string& id) const {
  Recorder{&history_, ProgramName(program_), session_, now_}.Add("central", kind, terminal, token, code, detail, 0, 0, 0, id);
}

void CentralHost::Step() {
  std::vector<Incoming> arrived;
  {
    std::lock_guard guard(lock_);
    // Swapping under the lock takes all queued messages at once, and it frees the network thread
    // to queue more while they are handled.
    arrived.swap(incoming_);
  }
  for (const auto& in : arrived) OnIncoming(in);
  // Nothing is published without a connection. Due answers wait in due_ and go out at a step after
  // connected_ is set again.
  if (!connected_) return;
  double now = now_();
  // Sorted by time on each step, so the loop can stop at the first answer that is not yet due.
  std::sort(due_.begin(), due_.end(), [](const Due& a, const Due& b) { return a.at < b.at; });
  for (auto it = due_.begin(); it != due_.end() && it->at <= now;) {
    auto found = taken_.find(it->id);
    const Taken& taken = found->second;
    int rc = mosquitto_publish(mosq_, nullptr, taken.answerTopic.c_str(), static_cast<int>(it->payload.size()),
                               it->payload.data(), 1, false);
    // A failed publish leaves this answer and all later ones in due_ for the next step.
    if (rc != MOSQ_ERR_SUCCESS) break;  // again at the next step
    ++answers;
    Record(EventKind::HostAnswered, taken.terminal, taken.token, taken.code, taken.shown, it->id);
    it = due_.erase(it);
    // The AfterNextAnswer action runs once, on this thread, after its delay, right after the next
    // answer is published. It is cleared before it runs, so it may arm a new one. The step then
    // ends, so whatever it changed is in place before further answers go out.
    if (afterAnswer_) {
      auto then = std::move(afterAnswer_);
      afterAnswer_ = nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(afterAnswerMs_));
      then();
      break;  // the rest at the next step
    }
  }
  SendBursts();
}

void CentralHost::AnswerNearDeadline(const std::string& token, int msBefore) { nearDeadline_[token] = msBefore; }

void CentralHost::AfterNextAnswer(int delayMs, std::function<void()> then) {
  afterAnswerMs_ = delayMs;
  afterAnswer_ = std::move(then);
}

void CentralHost::SendMessages(int terminal, int count, int firstToken) { bursts_.push_back({terminal, count, firstToken}); }

void CentralHost::SendBursts() {
  for (auto it = bursts_.begin(); it != bursts_.end();) {
    // A burst waits until a request has shown its terminal's topic prefix. Until then it stays
    // queued and is tried again on each step.
    auto topic = terminalTopic_.find(it->terminal);
    if (topic == terminalTopic_.end()) {
      ++it;
      continue;
    }
    // As the chaos host posts them: rovan's from the host, dorvik's from another terminal.
    std::string from = program_ == Program::Rovan ? "200" : it->terminal == 7 ? "008" : "007";
    std::string messageTopic = topic->second + "message";
    for (int i = 0; i < it->count; ++i) {
      std::string token = Token('M', it->firstToken + i);
      std::string text = Cat(token, " burst ", i + 1, " of ", it->count);
      std::string payload = Json{{"text", text}, {"from", from}}.dump();
      mosquitto_publish(mosq_, nullptr, messageTopic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
      Record(EventKind::MessagePosted, it->terminal, token, "", Cat(from, "|", text), "");
    }
    it = bursts_.erase(it);
  }
}

void CentralHost::SendBadAnswers(int count) {
  // With no terminal known yet, the bad answers go to a made-up Com9/999 prefix; otherwise they go
  // to the first entry of terminalTopic_.
  std::string topic = terminalTopic_.empty() ? Cat(base_, "/", ProgramName(program_), "/Com9/999/")
                                             : terminalTopic_.begin()->second;
  topic += "answer";
  Record(EventKind::Fault, 0, "", "", Cat(kBadAnswersNote, count, " on ", topic), "");
  for (int i = 0; i < count; ++i) {
    std::string id = Cat(kBadAnswerId, ++badAnswers_);
    std::string payload;
    // Cycles through six malformed shapes, so a count of 6 sends each one once: not JSON, empty,
    // an id nobody asked for, no lines, no id, and lines that are not a list. The running number
    // keeps each id distinct across calls.
    switch (i % 6) {
      case 0: payload = "not json {"; break;
      case 1: payload = ""; break;
      case 2: payload = Json{{"id", id}, {"lines", {"OK nobody asked"}}}.dump(); break;
      case 3: payload = Json{{"id", id}}.dump(); break;
      case 4: payload = Json{{"lines", {"OK no id"}}}.dump(); break;
      case 5: payload = Json{{"id", id}, {"lines", "not a list"}}.dump(); break;
    }
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
  }
}

void CentralHost::OnIncoming(const Incoming& in) {
  // Requests are parsed in OnRequest. Every other message must be a JSON object, or its first 200
  // bytes are recorded as a fault.
  if (EndsWith(in.topic, "/request")) return OnRequest(in);
  Json json = Json::parse(in.payload, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    Record(EventKind::Fault, 0, "", "", Cat("no JSON on ", in.topic, ": ", in.payload.substr(0, 200)), "");
    return;
  }
  if (EndsWith(in.topic, "/expired")) {
    std::string id = Text(json, "id");
    auto found = taken_.find(id);
    // An expiry for an id this host never took is still recorded, without a terminal or a token.
    if (found == taken_.end()) {
      Record(EventKind::HostExpired, 0, "", "", Text(json, "reason"), id);
      return;
    }
    found->second.expired = true;
    Record(EventKind::HostExpired, found->second.terminal, found->second.token, found->second.code, Text(json, "reason"), id);
  } else if (in.topic == base_ + "/gateway/errors") {
    Record(EventKind::GatewayError, 0, "", "", Cat(Text(json, "reason"), " (on ", Text(json, "topic"), ")"), Text(json, "id"));
  } else if (in.topic == base_ + "/gateway/state") {
    // A subscription brings the retained state; a live one is the gateway
    // (re)connecting, or its last will.
    if (in.retained) return;
    std::string state = Text(json, "state");
    // onlineAt_ keeps the time of the last live "online" state. Other states are only recorded.
    if (state == "online") onlineAt_ = in.at;
    Record(EventKind::Fault, 0, "", "", Cat("the gateway is ", state), "");
  }
}

void CentralHost::OnRequest(const Incoming& in) {
  Json json = Json::parse(in.payload, nullptr, false);
  std::string id = json.is_object() ? Text(json, "id") : std::string();
  if (id.empty() || !json.contains("lines") || !json["lines"].is_array() || json["lines"].empty()) {
    Record(EventKind::Fault, 0, "", "", Cat("a request without id or lines on ", in.topic, ": ", in.payload.substr(0, 200)), "");
    return;
  }
  if (taken_.count(id) != 0) {
    // Published again (the broker or the gateway restarted): booked once.
    Record(EventKind::Fault, taken_[id].terminal, taken_[id].token, "", "the same request again (same id)", id);
    return;
  }
  std::vector<std::string> lines;
  for (const auto& line : json["lines"]) lines.push_back(line.is_string() ? line.get<std::string>() : std::string());
  std::string data;
  // The lines after the first are joined to search for the token. The first line is recorded as
  // what the host received.
  for (size_t i = 1; i < lines.size(); ++i) data += lines[i];
  Taken taken;
  taken.token = FindToken(data);
  taken.code = Text(json, "code");
  taken.terminal = std::atoi(Text(json, "terminal").c_str());
  // Removing "request" leaves the prefix with its trailing '/'. The answer topic is made from it
  // here, and SendBursts adds "message" to it later.
  std::string terminalTopic = in.topic.substr(0, in.topic.size() - std::string("request").size());
  taken.answerTopic = terminalTopic + "answer";
  // Only an explicit false means no answer is wanted. A missing field means the request awaits
  // one.
  taken.awaitsAnswer = !(json.contains("awaits_answer") && json["awaits_answer"] == false);
  if (int64_t deadline = ParseRfc3339(Text(json, "deadline")); deadline != 0) {
    // Moves the gateway's wall-clock deadline onto now_'s clock. For example, a deadline 4000 ms
    // after NowUnixMs on a request taken at in.at 10.0 gives 14.0. A missing or unparsed deadline
    // leaves taken.deadline at its default.
    taken.deadline = in.at + static_cast<double>(deadline - NowUnixMs()) / 1000.0;
  }
  if (taken.terminal > 0) terminalTopic_[taken.terminal] = terminalTopic;
  ++requests;
  Record(EventKind::HostReceived, taken.terminal, taken.token, taken.code, lines.front(), id);
  // A request without a token, or one that awaits no answer, is booked but never answered.
  if (taken.awaitsAnswer && !taken.token.empty()) Plan(id, taken, lines);
  taken_[id] = std::move(taken);
}

void CentralHost::Plan(const std::string& id, Taken& taken, const std::vector<std::string>&) {
  const std::string& token = taken.token;
  // Login codes get a first word of 1 or 0 followed by the token. taken.shown holds the text a
  // terminal is expected to display, which Shown later looks for in the history.
  bool login = program_ == Program::Rovan && (taken.code == "DL  " || taken.code == "XGMM");
  std::vector<std::string> answer;
  if (login) {
    bool accept = rng_.Chance(0.8);
    answer.push_back(Cat(accept ? "1 " : "0 ", token));
    taken.shown = Cat("login ", accept ? "1 " : "2 ", token);
  } else {
    answer.push_back(Cat("OK ", token, " #", requests));
    for (int i = rng_.Range(0, 3); i > 0; --i) answer.push_back(Cat("L", i, " ", token));
    taken.shown = JoinShown(answer);
  }
  std::string payload = Json{{"id", id}, {"lines", answer}}.dump();
  double now = now_();
  // left is 0 once the deadline has passed, so even late answers are scheduled after now.
  double left = std::max(0.0, taken.deadline - now);  // to the gateway's deadline
  Reply reply = Reply::Now;
  if (chaotic_) {
    int draw = rng_.Range(0, 99);
    // Thresholds over the draw give 40 to Now, then 22, 5, 5, 8 and 12 steps to the next kinds,
    // with the rest going to TwiceLate. For example, a draw of 65 gives LateOut.
    reply = draw < 40 ? Reply::Now : draw < 62 ? Reply::LateIn : draw < 67 ? Reply::LateOut : draw < 72 ? Reply::LateRepeated
          : draw < 80 ? Reply::Never : draw < 92 ? Reply::Twice : Reply::TwiceLate;
    if (reply != Reply::Now) ++misbehaviours;
  }
  // A near-deadline token overrides the draw, once. With 3 s left and msBefore 500, the answer is
  // due 2.5 s from now. With 0.3 s left it falls to the 20 ms floor.
  if (auto near = nearDeadline_.find(token); near != nearDeadline_.end()) {
    due_.push_back({now + std::max(0.02, left - near->second / 1000.0), id, payload});
    nearDeadline_.erase(near);
    ++misbehaviours;
    return;
  }
  switch (reply) {
    case Reply::Now: due_.push_back({now + rng_.Uniform(0.002, 0.05), id, payload}); break;
    // LateIn lands at least 0.3 s from now and, when time allows, at least 2 s before the
    // deadline. The 0.35 floor keeps the range non-empty when little time is left.
    case Reply::LateIn: due_.push_back({now + rng_.Uniform(0.3, std::max(0.35, left - 2)), id, payload}); break;
    case Reply::LateOut: due_.push_back({now + left + rng_.Uniform(0.5, 3), id, payload}); break;
    case Reply::LateRepeated:
      // Past the deadline, and again and again.
      for (double at = now + left + rng_.Uniform(0.5, 2), i = rng_.Range(2, 4); i > 0; --i, at += rng_.Uniform(0.05, 0.6)) {
        due_.push_back({at, id, payload});
      }
      break;
    case Reply::Never: break;
    case Reply::Twice:
      due_.push_back({now + rng_.Uniform(0.002, 0.05), id, payload});
      due_.push_back({now + rng_.Uniform(0.1, 1.5), id, payload});
      break;
    case Reply::TwiceLate:
      due_.push_back({now + rng_.Uniform(0.002, 0.05), id, payload});
      due_.push_back({now + left + rng_.Uniform(0.5, 2), id, payload});
      break;
  }
}

// A request counts as shown once the session history has a TerminalAnswer for its terminal whose
// detail equals taken.shown exactly. The result is cached in seen, so later calls skip the scan.
bool CentralHost::Shown(const Taken& taken) const {
  if (taken.seen) return true;
  for (const auto& e : history_.Session(ProgramName(program_), session_)) {
    if (e.kind == EventKind::TerminalAnswer && e.terminal == taken.terminal && e.detail == taken.shown) return taken.seen = true;
  }
  return false;
}

// The test keeps waiting while answers are due, or while a request that awaits an answer is
// neither expired nor shown, until 3 s past its deadline. For example, a deadline of 14.0 holds
// until 17.0.
bool CentralHost::Holding() const {
  if (!due_.empty()) return true;
  double now = now_();
  for (const auto& [id, taken] : taken_) {
    if (!taken.awaitsAnswer || taken.token.empty() || taken.expired) continue;
    if (now < taken.deadline + 3 && !Shown(taken)) return true;
  }
  return false;
}

}  // namespace chaos
