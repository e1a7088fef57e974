#include "dorvik/requests/request_outbox.h"

#include <algorithm>

#include "platform/cp936.h"
#include "platform/exchange_files.h"

namespace dorvik {

namespace {
constexpr int kIdleServiceMs = 1000;

int NextLook(double ms) { return static_cast<int>(std::clamp(ms + 1, 1.0, static_cast<double>(kIdleServiceMs))); }

std::string FirstLine(const ReadyRequest& request) {
  return request.lines.empty() ? request.name : platform::Cp936ToUtf8(request.lines.front());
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

void RequestOutbox::HostAnswered() {
  {
    std::lock_guard guard(lock_);
    hostHasRequest_ = false;
  }
  if (wake) wake();
}

int RequestOutbox::Service() {
  ReadyRequest next;
  {
    std::lock_guard guard(lock_);
    if (closed_) return kIdleServiceMs;
    double now = clock_.NowMs();
    if (hostHasRequest_ && now - deliveredAtMs_ >= kHostAnswerLimitMs) {
      hostHasRequest_ = false;
      if (!waiting_.empty()) logs_.Trace("no reply within 15 s: the next request goes to the host");
    }
    if (waiting_.empty()) return kIdleServiceMs;
    if (hostHasRequest_) return NextLook(deliveredAtMs_ + kHostAnswerLimitMs - now);
    if (now < retryAtMs_) return NextLook(retryAtMs_ - now);
    next = waiting_.front();
  }
  Deliver(next);
  return 1;  // more may wait
}

bool RequestOutbox::Deliver(const ReadyRequest& request) {
  // The host may still hold the file open: a few short tries, then the
  // request stays first in line and is written again a second later.
  bool written = platform::ReplaceLines(folder_, "T1.txt", request.lines);
  for (int attempt = 1; !written && attempt < kRequestWriteTries; ++attempt) {
    clock_.SleepMs(20);
    written = platform::ReplaceLines(folder_, "T1.txt", request.lines);
  }
  std::lock_guard guard(lock_);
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
  }
  logs_.LogExchange(request.lines, "1");
  if (closed_) {
    logs_.Trace("request \"" + FirstLine(request) + "\" written but the host not told: Dorvik is ending");
    return true;
  }
  logs_.Trace("通知接口接收");
  int counter = counter_ + 1;
  if (counter > kRequestCounterLimit) counter = 1;
  counter_ = counter;
  if (host_.PostToHost(0x500, counter, 1)) logs_.Trace("通知接收完毕");
  hostHasRequest_ = true;
  deliveredAtMs_ = clock_.NowMs();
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
}

size_t RequestOutbox::Waiting() {
  std::lock_guard guard(lock_);
  return waiting_.size();
}

bool RequestOutbox::HostHasRequest() {
  std::lock_guard guard(lock_);
  return hostHasRequest_;
}

}  // namespace dorvik
