#include "dorvik/requests/request_outbox.h"

#include <algorithm>
#include <cstdlib>

#include "dorvik/health/dorvik_health.h"
#include "platform/cp936.h"
#include "platform/exchange_files.h"

namespace dorvik {

namespace {
constexpr int kIdleServiceMs = 1000;

int NextLook(double ms) { return static_cast<int>(std::clamp(ms + 1, 1.0, static_cast<double>(kIdleServiceMs))); }

std::string FirstLine(const ReadyRequest& request) {
  return request.lines.empty() ? request.name : platform::Cp936ToUtf8(request.lines.front());
}

// The terminal number of a request's first line or a reply's head.
int TerminalOfLine(const std::string& line) { return line.size() >= 8 ? std::atoi(line.substr(5, 3).c_str()) : 0; }

// Code and terminal of a request's first line or a reply's head ("KT   007");
// the separator between them is not compared.
std::string AnswerKey(const std::string& line) {
  if (line.size() < 8) return {};
  return line.substr(0, 4) + line.substr(5, 3);
}
}  // namespace

RequestOutbox::RequestOutbox(std::string exchangeFolder, Logs& logs, TMyThread& receiveThread, IHostNotifier& host,
                             IRequestUi& ui, platform::Clock& clock)
    : folder_(std::move(exchangeFolder)), logs_(logs), receiver_(receiveThread), host_(host), ui_(ui), clock_(clock) {}

bool RequestOutbox::Submit(ReadyRequest request) {
  {
    std::lock_guard guard(lock_);
    if (closed_) {
      logs_.Trace("request \"" + FirstLine(request) + "\" not handed to the host: Dorvik is ending");
      return false;
    }
    if (waiting_.size() >= kOutboxLimit) {
      logs_.Trace("request \"" + FirstLine(request) + "\" refused: " + std::to_string(waiting_.size()) +
                  " requests already wait for the host");
      return false;
    }
    bool queued = hostHasRequest_ || !waiting_.empty();
    waiting_.push_back(std::move(request));
    if (queued) {
      logs_.Trace(waiting_.back().name + " waits: the host has not answered the request before it (" +
                  std::to_string(waiting_.size()) + " waiting)");
      if (waiting_.size() % kOutboxWarnEvery == 0) {
        logs_.Trace(std::to_string(waiting_.size()) + " requests wait for the host: is it answering?");
      }
      return true;
    }
  }
  Service();
  return true;
}

ReplyClaim RequestOutbox::ClaimReply(const std::string& head, uint64_t handedOverAtNotice) {
  std::lock_guard guard(lock_);
  ForgetOldAnswers(clock_.NowMs());
  std::string key = AnswerKey(head);
  // A request handed over after the notice was posted is not what it answers.
  auto answered = std::find_if(unanswered_.begin(), unanswered_.end(), [&](const Delivered& each) {
    return !key.empty() && each.key == key && each.number <= handedOverAtNotice;
  });
  if (answered == unanswered_.end()) return {};
  ReplyClaim claim;
  claim.delivery = answered->number;
  claim.match = hostHasRequest_ && answered->number == deliveries_ ? ReplyMatch::Awaited : ReplyMatch::Earlier;
  if (claim.match == ReplyMatch::Awaited) answerTaken_ = true;
  TerminalHealthOf(TerminalOfLine(answered->firstLine)).hostLatency.Observe((clock_.NowMs() - answered->atMs) / 1000.0);
  if (claim.match == ReplyMatch::Earlier) Health().hostAnswersLate.Add();
  // The host answers in order: requests delivered before this one were
  // passed over and get no answer any more.
  for (auto each = unanswered_.begin(); each != answered; ++each) {
    logs_.Trace("request \"" + each->firstLine + "\" passed over by the host: no answer awaited any more");
  }
  unanswered_.erase(unanswered_.begin(), answered + 1);
  return claim;
}

void RequestOutbox::ReplySent(uint64_t delivery) {
  {
    std::lock_guard guard(lock_);
    if (!hostHasRequest_ || delivery != deliveries_) return;
    hostHasRequest_ = false;
    answerTaken_ = false;
  }
  if (wake) wake();
}

void RequestOutbox::ForgetOldAnswers(double now) {
  while (!unanswered_.empty() && now - unanswered_.front().atMs > kLateAnswerLimitMs &&
         !(hostHasRequest_ && unanswered_.front().number == deliveries_)) {
    logs_.Trace("request \"" + unanswered_.front().firstLine + "\" got no answer: no longer awaited");
    unanswered_.pop_front();
  }
}

int RequestOutbox::Service() {
  ReadyRequest next;
  {
    std::lock_guard guard(lock_);
    if (closed_) return kIdleServiceMs;
    double now = clock_.NowMs();
    // An answer read in time is not missing while its lines go out: the
    // next request waits for its end (ReplySent).
    if (hostHasRequest_ && !answerTaken_ && now - deliveredAtMs_ >= kHostAnswerLimitMs) {
      hostHasRequest_ = false;
      Health().hostAnswersMissing.Add();
      if (!waiting_.empty()) logs_.Trace("no reply within 15 s: the next request goes to the host");
    }
    Health().requestsWaiting.Set(static_cast<int64_t>(waiting_.size()) + (hostHasRequest_ ? 1 : 0));
    if (waiting_.empty()) return kIdleServiceMs;
    if (hostHasRequest_) return answerTaken_ ? kIdleServiceMs : NextLook(deliveredAtMs_ + kHostAnswerLimitMs - now);
    if (now < retryAtMs_) return NextLook(retryAtMs_ - now);
    next = waiting_.front();
  }
  Deliver(next);
  return 1;  // more may wait
}

bool RequestOutbox::Deliver(const ReadyRequest& request) {
  // The host may still hold the file open: a few short tries, then the
  // request stays first in line and is written again a second later.
  auto closed = [this] {
    std::lock_guard guard(lock_);
    return closed_;
  };
  // Handed over: the old file is removed before the new one is renamed
  // into place, so the rename does not wait for the disk.
  // Not written once Close() has begun: the host that closed us reads no more.
  bool written = false;
  for (int attempt = 0; !written && attempt < kRequestWriteTries && !closed(); ++attempt) {
    if (attempt > 0) clock_.SleepMs(20);
    written = platform::HandOverLines(folder_, "T1.txt", request.lines);
  }
  std::lock_guard guard(lock_);
  if (closed_) {
    // Close() has taken this request out of the queue already, and traced it.
    if (written) logs_.Trace("request \"" + FirstLine(request) + "\" written but the host not told: Dorvik is ending");
    return written;
  }
  if (!written) {
    retryAtMs_ = clock_.NowMs() + kRewriteAfterFailureMs;
    if (!writeFailureTraced_) logs_.Trace(request.name + " T1.txt cannot be written; the request waits, host not told");
    writeFailureTraced_ = true;
    return false;
  }
  writeFailureTraced_ = false;
  waiting_.pop_front();
  logs_.Trace(request.name + " end");

  if (request.login && !request.lines.empty() && request.lines[0].size() >= 8) {
    ui_.MarkTerminalOn(request.lines[0].substr(5, 3));
    TerminalHealthOf(TerminalOfLine(request.lines[0])).loggedIn.Set(1);
  }
  if (!request.lines.empty()) TerminalHealthOf(TerminalOfLine(request.lines[0])).requests.Add();
  logs_.LogExchange(request.lines, "1");
  logs_.Trace("通知接口接收");
  int counter = counter_ + 1;
  if (counter > kRequestCounterLimit) counter = 1;
  counter_ = counter;
  // Counted before the host is told: its answer's notice may come at once.
  uint64_t number = ++deliveries_;
  if (host_.PostToHost(0x500, counter, 1)) logs_.Trace("通知接收完毕");
  hostHasRequest_ = true;
  answerTaken_ = false;
  deliveredAtMs_ = clock_.NowMs();
  unanswered_.push_back({number, AnswerKey(request.lines.empty() ? std::string() : request.lines.front()),
                         FirstLine(request), deliveredAtMs_});
  receiver_.HoldOffAtLeast(kAwaitReplyHoldOffMs);
  return true;
}

void RequestOutbox::Close() {
  std::lock_guard guard(lock_);
  closed_ = true;
  for (const auto& request : waiting_) {
    logs_.Trace("request \"" + FirstLine(request) + "\" not handed to the host: Dorvik is ending");
  }
  waiting_.clear();
  unanswered_.clear();
}

size_t RequestOutbox::Waiting() {
  std::lock_guard guard(lock_);
  return waiting_.size();
}

uint64_t RequestOutbox::Deliveries() { return deliveries_.load(); }

bool RequestOutbox::HostHasRequest() {
  std::lock_guard guard(lock_);
  return hostHasRequest_;
}

}  // namespace dorvik
