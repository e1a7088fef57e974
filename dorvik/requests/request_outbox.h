#pragma once
// The host reads one request file at a time. Requests wait here in arrival
// order, and the next TXT/T1.txt is written only once the host has answered
// the one it holds (that reply has been sent) or the 15 s it is given have
// passed without an answer, so no request overwrites one the host has not
// read. A reply answers the oldest delivered request whose first line it
// repeats (the host answers in order), and each request only once: a late
// answer to an earlier request, a repeated notice or a reply to nothing
// frees nothing.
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

// Which request a reply answers.
enum class ReplyMatch {
  Awaited,  // the request the host holds: once sent, the next one may go
  Earlier,  // a request whose 15 s ran out: sent to its terminal, frees nothing
  None,     // no delivered request waits for this answer: sent when it is a new file
};
struct ReplyClaim {
  ReplyMatch match = ReplyMatch::None;
  uint64_t delivery = 0;  // which delivery it answers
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
// A request whose 15 s ran out may still be answered this long after its
// notice; an older one is forgotten (with a trace line).
inline constexpr double kLateAnswerLimitMs = 60000;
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
  // Send thread, once a reply file has been read: the delivered request its
  // head ("CODE nnn": code, separator, terminal) answers, if any, among the
  // first `handedOverAtNotice` (those the host knew of when it posted the
  // notice). The request counts as answered from here on; the one the host
  // holds no longer runs out while its answer is being sent.
  ReplyClaim ClaimReply(const std::string& head, uint64_t handedOverAtNotice = UINT64_MAX);
  // The reply to `delivery` has been sent to its terminal: when that is the
  // request the host still holds, the next one may go.
  void ReplySent(uint64_t delivery);
  // Receive thread, between input chunks: ends a wait whose time is up and
  // hands the next queued request over. Returns the ms until it needs to
  // look again (a wait running out, a write to try again), at most 1000.
  int Service();
  // Shutdown: from now on no notice goes to the host; what still waits is
  // traced, one line per request.
  void Close();

  size_t Waiting();
  bool HostHasRequest();
  // Requests handed to the host so far.
  uint64_t Deliveries();
  int Counter() const { return counter_.load(); }
  void SetCounterForTest(int value) { counter_ = value; }
  // Called (any thread) when a request was queued or a wait ended, so the
  // receive thread comes round to Service soon.
  std::function<void()> wake;

 private:
  // Writes T1.txt and tells the host; false when the file cannot be written.
  bool Deliver(const ReadyRequest& request);
  void ForgetOldAnswers(double now);  // under lock_

  // A request the host was told of and has not answered yet.
  struct Delivered {
    uint64_t number;
    std::string key;        // code and terminal of line 1
    std::string firstLine;  // UTF-8, for the trace
    double atMs;
  };

  std::string folder_;
  Logs& logs_;
  TMyThread& receiver_;
  IHostNotifier& host_;
  IRequestUi& ui_;
  platform::Clock& clock_;

  std::mutex lock_;  // everything below; the host is posted to under it
  std::deque<ReadyRequest> waiting_;
  bool hostHasRequest_ = false;  // the latest delivery, its reply not yet sent and in its 15 s
  bool answerTaken_ = false;     // that reply has been read in time: its 15 s no longer run
  double deliveredAtMs_ = 0;
  // Changed under lock_; read without it by Deliveries(), so a reply notice
  // never waits for the outbox on the window's thread.
  std::atomic<uint64_t> deliveries_{0};
  std::deque<Delivered> unanswered_;  // oldest first
  double retryAtMs_ = 0;
  bool writeFailureTraced_ = false;
  bool closed_ = false;
  std::atomic<int> counter_{0};
};

}  // namespace dorvik
