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
      // Killed between deciding the answer and knowing it posted: made
      // again while the program waits. Once it no longer does, a notice
      // never about to be posted was not posted (withdrawn: expired); one
      // that was about to be posted counts as posted, the post being the
      // next step after saying so.
      if (now < limits_.PostBy(request) && ports_.stillWaiting(request)) {
        HandOver(request, request.answerCp936, true);
      } else if (request.posting) {
        outbox_.MarkHandedOver(request.id);
      } else {
        ports_.log("request " + request.id + ": its answer was decided but not handed over before the gateway ended, "
                   "and the program no longer waits: expired");
        Withdraw(request, "gateway-restart");
      }
    }
  }
}

bool RequestFlow::Take(const TakenRequest& taken) { return TakeAll({taken}); }

bool RequestFlow::TakeAll(const std::vector<TakenRequest>& taken) {
  if (taken.empty()) return true;
  std::vector<HeldRequest> requests;
  for (const TakenRequest& one : taken) {
    HeldRequest request;
    request.program = one.program;
    request.line = one.line;
    request.terminal = one.terminal;
    request.code = one.code;
    request.lines = one.linesUtf8;
    request.cp936Lines = one.cp936Lines;
    request.port = one.port;
    request.programPid = one.programPid;
    request.awaitsAnswer = one.awaitsAnswer;
    request.receivedUnixMs = one.noticeUnixMs != 0 ? one.noticeUnixMs : now_();
    request.deadlineUnixMs = one.awaitsAnswer ? request.receivedUnixMs + limits_.For(one.program) : 0;
    requests.push_back(std::move(request));
  }
  std::string reason;
  auto ids = outbox_.AddAll(requests, reason);
  if (ids.size() != requests.size()) {
    for (const auto& one : taken) {
      ports_.log("a request of terminal " + one.terminal + " on " + one.program + " " + one.line +
                 " cannot be kept (" + reason + "): it is not taken, and the terminal's wait runs out");
    }
    return false;
  }
  for (size_t i = 0; i < requests.size(); ++i) {
    HeldRequest& request = requests[i];
    request.id = ids[i];
    Superseded(request);
    if (request.awaitsAnswer) {
      waiting_[request.id] = {request.deadlineUnixMs, request.programPid, request.program, request.port};
    }
    Publish(request);
  }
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
  if (outbox_.Expire(request.id, reason)) {
    waiting_.erase(request.id);
    PublishExpiry(request, reason);
    return;
  }
  auto now = outbox_.Find(request.id);
  if (!now || now->ended) {
    waiting_.erase(request.id);
    return;
  }
  // The disk refused: the request stays held and its expiry is tried again
  // in a second, so it is never left neither answered nor expired.
  ports_.log("request " + request.id + ": its expiry cannot be recorded (" + reason + "), tried again in 1 s");
  auto wait = waiting_.find(request.id);
  if (wait != waiting_.end()) wait->second.deadlineUnixMs = std::max(wait->second.deadlineUnixMs, now_() + 1000);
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

void RequestFlow::OnPublished(int mid, bool refused) {
  auto found = inFlight_.find(mid);
  if (found == inFlight_.end()) return;
  InFlight done = found->second;
  inFlight_.erase(found);
  if (refused) {
    ports_.log(std::string("the broker refused the ") + (done.expiry ? "expiry" : "request") + " " + done.id +
               ": published again after the next reconnection");
    return;
  }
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
  int heldBack = 0;
  ReportLimit::Verdict verdict = errorReports_.Next(now_(), heldBack);
  if (heldBack > 0) ports_.log(std::to_string(heldBack) + " refused answers were neither logged nor published");
  if (verdict == ReportLimit::Verdict::HoldBack) return;
  ports_.log("answer on " + topic + " refused: " + reason);
  if (!connected_) return;
  nlohmann::json error = {{"topic", topic}, {"reason", reason}};
  if (!id.empty()) error["id"] = id;
  if (verdict == ReportLimit::Verdict::ReportLast) error["more"] = ReportLimit::MoreText();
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
    if (!lateReported_.insert(answer->id).second) {
      return Error(topic, "late again: the request expired, and a late answer was reported already", answer->id);
    }
    if (lateReported_.size() > 10000) lateReported_.clear();
    ports_.log("answer for " + answer->id + " came after the request expired (" + request->expiryReason + ")");
    return PublishExpiry(*request, "late");
  }
  if (now_() >= request->deadlineUnixMs) {
    ports_.log("answer for " + answer->id + " came after its deadline: expired");
    lateReported_.insert(answer->id);
    return ExpireHeld(*request, "late");
  }
  if (!ports_.stillWaiting(*request)) {
    ports_.log("answer for " + answer->id + ": the program no longer waits for the request: expired");
    return ExpireHeld(*request, "not-waiting");
  }
  HandOver(*request, answer->cp936Lines, false);
}

// The file first, then the decision on disk, then the notice: a kill
// before the decision leaves a file no notice announced (the request waits
// on, and expires); after it, Recover finishes or withdraws the hand-over.
void RequestFlow::HandOver(const HeldRequest& request, const std::vector<std::string>& answer, bool again) {
  if (!request.ended) {
    HandOverResult written = ports_.writeAnswer(request, answer, false);
    if (written != HandOverResult::Done) {
      const char* reason = written == HandOverResult::NotWaiting    ? "not-waiting"
                           : written == HandOverResult::ProgramGone ? "program-gone"
                                                                    : "write-failed";
      ports_.log("answer for " + request.id + " not handed over (" + reason + "): expired");
      return ExpireHeld(request, reason);
    }
    if (!outbox_.DecideAnswer(request.id, answer)) {
      ports_.log("answer for " + request.id + " cannot be recorded: not handed over, the request waits on");
      return;
    }
    waiting_.erase(request.id);
  } else if (again) {
    HandOverResult written = ports_.writeAnswer(request, answer, true);
    if (written != HandOverResult::Done) return Withdraw(request, written == HandOverResult::Failed ? "write-failed" : "not-waiting");
  }
  Post(request);
}

void RequestFlow::Post(const HeldRequest& request) {
  // Past this the program may no longer take the notice: said as an expiry
  // rather than posted in vain.
  if (now_() > limits_.PostBy(request)) {
    ports_.log("answer for " + request.id + " was ready too late for the program's wait: expired");
    return Withdraw(request, "late");
  }
  outbox_.MarkPosting(request.id);
  if (!ports_.postAnswer(request)) {
    ports_.log("answer for " + request.id + ": the program's mailbox is gone: expired");
    return Withdraw(request, "program-gone");
  }
  outbox_.MarkHandedOver(request.id);
}

void RequestFlow::Withdraw(const HeldRequest& request, const std::string& reason) {
  waiting_.erase(request.id);
  if (outbox_.WithdrawAnswer(request.id, reason)) {
    PublishExpiry(request, reason);
  } else {
    ports_.log("answer for " + request.id + " could not be withdrawn (" + reason + "): settled at the next start");
  }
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
