#pragma once
// The host reads one request file at a time. Requests wait here in arrival
// order, and the next TXT/T1.txt is written only once the host has answered
// the one before (its reply has been sent) or the 15 s it is given have
// passed, so no request overwrites one the host has not read.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dorvik/requests/logs.h"
#include "dorvik/station/my_thread.h"
#include "platform/clock.h"

namespace dorvik {

class IHostNotifier {
 public:
  virtual ~IHostNotifier() = default;
  virtual bool PostToHost(uint32_t message, int64_t wParam, int64_t lParam) = 0;
};

class IRequestUi {
 public:
  virtual ~IRequestUi() = default;
  // A waiter logged in on this terminal (three digits): its list item shows "开机".
  virtual void MarkTerminalOn(const std::string& number) = 0;
};

// One request as the host will read it: the lines of T1.txt.
struct ReadyRequest {
  std::string name;  // the code without its padding, for the trace
  bool login = false;
  std::vector<std::string> lines;
};

inline constexpr int kRequestCounterLimit = 10000;
inline constexpr int kAwaitReplyHoldOffMs = 15000;
inline constexpr double kHostAnswerLimitMs = 15000;
inline constexpr int kRequestWriteTries = 5;
inline constexpr double kRewriteAfterFailureMs = 1000;
// Requests piling up mean the host answers none; said every this many.
inline constexpr size_t kOutboxWarnEvery = 100;
// Beyond this a new request is refused (traced with its first line); what is
// already queued stays.
inline constexpr size_t kOutboxLimit = 1000;

class RequestOutbox {
 public:
  RequestOutbox(std::string exchangeFolder, Logs& logs, TMyThread& receiveThread, IHostNotifier& host,
                IRequestUi& ui, platform::Clock& clock);

  // Receive thread: a built request, handed to the host at once when the
  // host has nothing of ours, else queued. False when refused (queue full).
  bool Submit(ReadyRequest request);
  // Any thread: the host's reply to the request it has was handled.
  void HostAnswered();
  // Receive thread, between input chunks: ends a wait whose time is up and
  // hands the next queued request over. Returns the ms until it needs to
  // look again (a wait running out, a write to try again), at most 1000.
  int Service();
  // Shutdown: from now on no notice goes to the host; what still waits is
  // traced, one line per request.
  void Close();

  size_t Waiting();
  bool HostHasRequest();
  int Counter() const { return counter_.load(); }
  void SetCounterForTest(int value) { counter_ = value; }
  // Called (any thread) when a request was queued or a wait ended, so the
  // receive thread comes round to Service soon.
  std::function<void()> wake;

 private:
  // Writes T1.txt and tells the host; false when the file cannot be written.
  bool Deliver(const ReadyRequest& request);

  std::string folder_;
  Logs& logs_;
  TMyThread& receiver_;
  IHostNotifier& host_;
  IRequestUi& ui_;
  platform::Clock& clock_;

  std::mutex lock_;  // everything below; the host is posted to under it
  std::deque<ReadyRequest> waiting_;
  bool hostHasRequest_ = false;
  double deliveredAtMs_ = 0;
  double retryAtMs_ = 0;
  bool writeFailureTraced_ = false;
  bool closed_ = false;
  std::atomic<int> counter_{0};
};

}  // namespace dorvik
