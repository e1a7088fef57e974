#include "mqtt-gateway/request_flow.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <utility>

#include "mqtt-gateway/payloads.h"

namespace mqtt_gateway {

namespace {

// Requests done with are kept a week, then forgotten (their ids never return).
constexpr int64_t kKeepDoneMs = 7LL * 24 * 3600 * 1000;
constexpr int64_t kPruneEveryMs = 3600 * 1000;

}  // namespace

RequestFlow::RequestFlow(DurableOutbox& outbox, std::string base, FlowPorts ports, AnswerLimits limits,
                         std::function<int64_t()> nowUnixMs)
    : outbox_(outbox), base_(std::move(base)), ports_(std::move(ports)), limits_(limits), now_(std::move(nowUnixMs)) {}

std::string RequestFlow::TopicOf(const HeldRequest& request, const std::string& kind) const {
  return TopicName(base_, {request.program, request.line, request.terminal, kind});
}

void RequestFlow::Recover() {
  int64_t now = now_();
  for (const HeldRequest& request : outbox_.Pending()) {
    if (!request.ended) {
      if (!request.awaitsAnswer) {
        // Killed between the broker's acknowledgement and ending it.
        if (request.published) outbox_.End(request.id, Ending::Answered);
      } else if (request.deadlineUnixMs <= now) {
        ExpireHeld(request, "deadline");
      } else {
        waiting_[request.id] = {request.deadlineUnixMs, request.programPid, request.program, request.port};
      }
    } else if (request.answered && !request.handedOver) {
      // Killed between deciding the answer and handing it over: made again
      // while the program waits; once it no longer does, the answer file
      // tells whether the hand-over got as far as writing it (the notice is
      // posted right after), and an answer that never got there is withdrawn.
      if (request.deadlineUnixMs > now && ports_.stillWaiting(request)) {
        HandOver(request, request.answerCp936, true);
      } else if (ports_.answerFileHolds(request, request.answerCp936)) {
        outbox_.MarkHandedOver(request.id);
      } else if (outbox_.WithdrawAnswer(request.id, "gateway-restart")) {
        ports_.log("request " + request.id + ": its answer was decided but not handed over before the gateway ended, "
                   "and the program no longer waits: expired");
        PublishExpiry(request, "gateway-restart");
      }
    }
  }
}

bool RequestFlow::Take(const TakenRequest& taken) {
  HeldRequest request;
  request.program = taken.program;
  request.line = taken.line;
  request.terminal = taken.terminal;
  request.code = taken.code;
  request.lines = taken.linesUtf8;
  request.cp936Lines = taken.cp936Lines;
  request.port = taken.port;
  request.programPid = taken.programPid;
  request.awaitsAnswer = taken.awaitsAnswer;
  request.receivedUnixMs = taken.noticeUnixMs != 0 ? taken.noticeUnixMs : now_();
  request.deadlineUnixMs = taken.awaitsAnswer ? request.receivedUnixMs + limits_.For(taken.program) : 0;
  std::string reason;
  auto id = outbox_.Add(request, reason);
  if (!id) {
    ports_.log("a request of terminal " + taken.terminal + " on " + taken.program + " " + taken.line +
               " cannot be kept (" + reason + "): it is not taken, and the terminal's wait runs out");
    return false;
  }
  request.id = *id;
  Superseded(request);
  if (request.awaitsAnswer) {
    waiting_[request.id] = {request.deadlineUnixMs, request.programPid, request.program, request.port};
  }
  Publish(request);
  return true;
}

// A program hands over the next request of a port only once the last one is
// over: answered, or its wait ran out. A request still held for that port
// is then past helping, even if the gateway read its notice late and its
// deadline has not come; and an answer for it must not reach the next
// request, which may have the very same text.
void RequestFlow::Superseded(const HeldRequest& next) {
  std::vector<std::string> over;
  for (const auto& [id, wait] : waiting_) {
    if (wait.programPid == next.programPid && wait.program == next.program && wait.port == next.port) {
      over.push_back(id);
    }
  }
  for (const auto& id : over) {
    if (auto request = outbox_.Find(id)) {
      ports_.log("request " + id + ": " + next.program + " handed over the next request of its port: expired");
      ExpireHeld(*request, "not-waiting");
    }
  }
}

void RequestFlow::Publish(const HeldRequest& request) {
  if (!connected_) return;  // published when the broker is back
  int mid = ports_.publish(TopicOf(request, "request"), RequestPayload(request));
  if (mid > 0) inFlight_[mid] = {request.id, false, connection_};
}

void RequestFlow::PublishExpiry(const HeldRequest& request, const std::string& reason) {
  if (!connected_) return;
  int mid = ports_.publish(TopicOf(request, "expired"), ExpiredPayload(request.id, reason));
  if (mid > 0) inFlight_[mid] = {request.id, true, connection_};
}

void RequestFlow::ExpireHeld(const HeldRequest& request, const std::string& reason) {
  waiting_.erase(request.id);
  if (outbox_.Expire(request.id, reason)) PublishExpiry(request, reason);
}

void RequestFlow::OnConnected() {
  connected_ = true;
  ++connection_;
  // The link sends again what it had sent without acknowledgement, once the
  // session is back; what a whole connection went by without acknowledging
  // is published anew (a broker that lost the session), same id.
  std::set<std::string> requestsInFlight, expiriesInFlight;
  for (auto at = inFlight_.begin(); at != inFlight_.end();) {
    if (at->second.connection + 2 <= connection_) {
      at = inFlight_.erase(at);
      continue;
    }
    (at->second.expiry ? expiriesInFlight : requestsInFlight).insert(at->second.id);
    ++at;
  }
  for (const HeldRequest& request : outbox_.Pending()) {
    // Its request first: a central host learns of a request before its expiry.
    if (!request.published && requestsInFlight.count(request.id) == 0) Publish(request);
    if (request.ended && !request.answered && !request.expiryPublished && expiriesInFlight.count(request.id) == 0) {
      PublishExpiry(request, request.expiryReason);
    }
  }
}

void RequestFlow::OnDisconnected() { connected_ = false; }

void RequestFlow::OnPublished(int mid) {
  auto found = inFlight_.find(mid);
  if (found == inFlight_.end()) return;
  InFlight done = found->second;
  inFlight_.erase(found);
  if (done.expiry) {
    outbox_.MarkExpiryPublished(done.id);
    return;
  }
  outbox_.MarkPublished(done.id);
  auto request = outbox_.Find(done.id);
  // A time query or a short message is done once the broker has it.
  if (request && !request->awaitsAnswer) outbox_.End(done.id, Ending::Answered);
}

void RequestFlow::Error(const std::string& topic, const std::string& reason, const std::string& id) {
  ports_.log("answer on " + topic + " refused: " + reason);
  if (!connected_) return;
  nlohmann::json error = {{"topic", topic}, {"reason", reason}};
  if (!id.empty()) error["id"] = id;
  ports_.publish(base_ + "/gateway/errors", error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void RequestFlow::OnAnswer(const std::string& topic, std::string_view payload) {
  std::string reason;
  auto where = ParseTopic(topic, base_, reason);
  if (!where) return Error(topic, reason);
  if (where->kind != "answer") return;  // other topics are not the flow's
  if (!ports_.servesLine(where->program, where->line)) {
    return Error(topic, "no line " + where->line + " of " + where->program + " is served here");
  }
  auto answer = ParseAnswer(payload, reason);
  if (!answer) return Error(topic, reason);
  auto request = outbox_.Find(answer->id);
  if (!request) return Error(topic, "unknown: no request of this gateway has the id", answer->id);
  if (request->program != where->program || request->line != where->line || request->terminal != where->terminal) {
    return Error(topic, "the id is a request of " + TopicOf(*request, "answer"), answer->id);
  }
  if (!request->awaitsAnswer) return Error(topic, "the request awaits no answer", answer->id);
  if (request->ended) {
    // Reported on the terminal's expired topic only when voiding is right:
    // a second answer to an answered request must not void the first.
    if (request->answered) return Error(topic, "twice: the request is answered already", answer->id);
    ports_.log("answer for " + answer->id + " came after the request expired (" + request->expiryReason + ")");
    return PublishExpiry(*request, "late");
  }
  if (now_() >= request->deadlineUnixMs) {
    ports_.log("answer for " + answer->id + " came after its deadline: expired");
    return ExpireHeld(*request, "late");
  }
  if (!ports_.stillWaiting(*request)) {
    ports_.log("answer for " + answer->id + ": the program no longer waits for the request: expired");
    return ExpireHeld(*request, "not-waiting");
  }
  // Decided on disk before the file is written: a kill after this point
  // is finished or withdrawn by Recover, never left undecided.
  if (!outbox_.DecideAnswer(answer->id, answer->cp936Lines)) {
    ports_.log("answer for " + answer->id + " cannot be recorded: not handed over, the request waits on");
    return;
  }
  waiting_.erase(answer->id);
  HandOver(*request, answer->cp936Lines, false);
}

void RequestFlow::HandOver(const HeldRequest& request, const std::vector<std::string>& answer, bool again) {
  HandOverResult result = ports_.handOver(request, answer, again);
  if (result == HandOverResult::Done) {
    outbox_.MarkHandedOver(request.id);
    return;
  }
  const char* reason = result == HandOverResult::NotWaiting    ? "not-waiting"
                       : result == HandOverResult::ProgramGone ? "program-gone"
                                                               : "write-failed";
  ports_.log("answer for " + request.id + " not handed over (" + reason + "): expired");
  if (outbox_.WithdrawAnswer(request.id, reason)) PublishExpiry(request, reason);
}

void RequestFlow::OnProgramEnded(int64_t pid) {
  std::vector<std::string> ended;
  for (const auto& [id, wait] : waiting_) {
    if (wait.programPid == pid) ended.push_back(id);
  }
  for (const auto& id : ended) {
    if (auto request = outbox_.Find(id)) ExpireHeld(*request, "program-ended");
  }
}

void RequestFlow::Tick() {
  int64_t now = now_();
  std::vector<std::string> due;
  for (const auto& [id, wait] : waiting_) {
    if (wait.deadlineUnixMs <= now) due.push_back(id);
  }
  for (const auto& id : due) {
    if (auto request = outbox_.Find(id)) {
      ExpireHeld(*request, "deadline");
    } else {
      waiting_.erase(id);
    }
  }
  if (now - lastPruneUnixMs_ >= kPruneEveryMs) {
    lastPruneUnixMs_ = now;
    outbox_.Prune(now - kKeepDoneMs);
  }
}

int64_t RequestFlow::NextDueUnixMs() const {
  int64_t next = 0;
  for (const auto& [id, wait] : waiting_) {
    if (next == 0 || wait.deadlineUnixMs < next) next = wait.deadlineUnixMs;
  }
  return next;
}

}  // namespace mqtt_gateway
