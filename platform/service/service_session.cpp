/*
 * Passes the program's state to the service manager through sd_notify, from a thread of its own.
 * Ready, Status and Stopping only queue messages under lock_ and wake that thread. Run swaps the
 * queue out and sends it outside the lock, and at each tick asks a WatchdogJudge about the
 * liveness stamps, pinging WATCHDOG=1 only while no thread is stalled. Without NOTIFY_SOCKET no
 * thread starts and every call returns at once.
 */
#include "platform/service/service_session.h"

#include <systemd/sd-daemon.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "platform/service/journal.h"
#include "platform/service/liveness.h"
#include "platform/service/watchdog_judge.h"

namespace platform::service {

namespace {
// Milliseconds on the steady clock; the judge only subtracts them, so the epoch does not matter.
double NowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Comma-separated names: {"a", "b"} gives "a, b", and an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}
}  // namespace

ServiceSession::ServiceSession(std::string program) : program_(std::move(program)) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  // An empty NOTIFY_SOCKET counts as absent; an inactive session starts no thread and keeps
  // watchdogMs_ at 0.
  active_ = socket != nullptr && *socket != '\0';
  if (!active_) return;
  uint64_t usec = 0;
  // Also checks WATCHDOG_PID: a ping meant for another process is not ours.
  if (sd_watchdog_enabled(0, &usec) > 0) watchdogMs_ = static_cast<double>(usec) / 1000.0;
  // Started only after watchdogMs_ is known, since Run reads it once to size its tick and its
  // judge.
  thread_ = std::thread([this] { Run(); });
}

ServiceSession::~ServiceSession() {
  // An inactive session has no thread, so there is nothing to stop.
  if (!thread_.joinable()) return;
  {
    std::lock_guard guard(lock_);
    // Set under the lock so that Run's wait predicate cannot miss it between its check and its
    // sleep.
    ending_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ServiceSession::Ready(const std::string& status) {
  std::lock_guard guard(lock_);
  if (!active_) return;
  // Recorded so that a following Status with the same text is not sent again.
  lastStatus_ = status;
  queue_.push_back("READY=1\nSTATUS=" + status);
  wake_.notify_all();
}

void ServiceSession::Status(const std::string& status) {
  std::lock_guard guard(lock_);
  if (!active_ || status == lastStatus_ || stopping_) return;
  lastStatus_ = status;
  queue_.push_back("STATUS=" + status);
  wake_.notify_all();
}

void ServiceSession::Stopping() {
  std::lock_guard guard(lock_);
  if (!active_ || stopping_) return;
  stopping_ = true;
  queue_.push_back("STOPPING=1\nSTATUS=stopping");
  wake_.notify_all();
}

void ServiceSession::Run() {
  // Pings at half the interval, as the manager advises; without a watchdog
  // the thread only carries the other messages.
  const auto tick = std::chrono::duration<double, std::milli>(watchdogMs_ > 0 ? watchdogMs_ / 2 : 1000);
  WatchdogJudge judge(watchdogMs_);
  auto nextLook = std::chrono::steady_clock::now();
  for (;;) {
    std::deque<std::string> batch;
    bool stopping;
    bool ending;
    {
      std::unique_lock guard(lock_);
      // Returns on a queued message, on ending, or at nextLook; the first pass does not sleep,
      // because nextLook starts at now.
      wake_.wait_until(guard, nextLook, [this] { return !queue_.empty() || ending_; });
      batch.swap(queue_);
      stopping = stopping_;
      ending = ending_;
    }
    for (const auto& message : batch) Send(message);
    // Ending is checked only after sending, so messages queued before destruction still go out.
    if (ending) return;
    // A message woke the thread before the tick: the judgement keeps its own pace, so messages
    // never add pings.
    if (std::chrono::steady_clock::now() < nextLook) continue;
    nextLook = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(tick);
    // After Stopping there are neither pings nor judgements.
    if (watchdogMs_ <= 0 || stopping) continue;
    std::vector<std::string> stalled = judge.Stalled(LivenessRegistry::Global().Snapshot(), NowMs());
    if (stalled.empty()) {
      if (stalled_) {
        std::string text = program_ + ": every watched thread makes progress again; watchdog pings resume";
        std::cerr << text << std::endl;
        JournalLine(kJournalWarning, text);
        std::string status;
        {
          std::lock_guard guard(lock_);
          status = lastStatus_;
        }
        Send("STATUS=" + status);
      }
      stalled_ = false;
      // The only ping: while any thread is stalled none is sent, and the manager's interval runs
      // out.
      Send("WATCHDOG=1");
    } else if (!stalled_) {
      // Said once per episode; the manager ends the program when the
      // missing pings exceed its interval.
      stalled_ = true;
      std::string text = program_ + ": no progress for over " + std::to_string(static_cast<long>(watchdogMs_)) +
                         " ms: " + Joined(stalled) + "; watchdog pings stop";
      std::cerr << text << std::endl;
      JournalLine(kJournalError, text);
      Send("STATUS=stalled: " + Joined(stalled));
    }
  }
}

void ServiceSession::Send(const std::string& message) {
  int result = sd_notify(0, message.c_str());
  // Only the first of a run of failures is logged, naming the message's first key, e.g. "READY"
  // for "READY=1\nSTATUS=..."; a success resets the flag.
  if (result < 0 && !sendFailed_) {
    std::cerr << program_ << ": cannot tell the service manager (" << message.substr(0, message.find('=')) << ")"
              << std::endl;
  }
  sendFailed_ = result < 0;
}

}  // namespace platform::service
