#pragma once
// The life of a terminal request in the gateway: kept in the outbox, then
// published until the broker has it; ended by its answer, handed to the
// program while the program still waits, or by its expiry, published until
// the broker has that. Whatever happens (a broker away, a gateway killed
// between any two steps), each request ends in exactly one of the two.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt-gateway/durable_outbox.h"
#include "mqtt-gateway/report_limit.h"

namespace mqtt_gateway {

// How long each program waits for an answer after its notice, and how much
// sooner the gateway stops taking answers: the notice reaches the gateway a
// little after the program counts from, and the hand-over (write, rename,
// post) needs its moment even on a slow disk.
struct AnswerLimits {
  int64_t rovanMs = 20000;
  int64_t dorvikMs = 15000;
  int64_t marginMs = 2000;
  // The notice of an answer is posted only this long before the program's
  // own limit at the latest: a hand-over slowed down after the answer was
  // taken (a stalled disk) ends as an expiry, not as a notice the program
  // no longer takes.
  int64_t postSafetyMs = 250;
  int64_t Full(const std::string& program) const { return program == "dorvik" ? dorvikMs : rovanMs; }
  int64_t For(const std::string& program) const { return Full(program) - marginMs; }
  int64_t PostBy(const HeldRequest& request) const {
    return request.receivedUnixMs + Full(request.program) - postSafetyMs;
  }
};

enum class HandOverResult { Done, NotWaiting, ProgramGone, Failed };

// What the flow acts through: the broker, and the programs it serves.
struct FlowPorts {
  // A QoS 1 publication; its message id, or 0 when it could not be queued.
  std::function<int(const std::string& topic, const std::string& payload)> publish;
  // Whether the program that handed the request over still waits for it.
  std::function<bool(const HeldRequest&)> stillWaiting;
  // Writes the answer file (Done: written; with `again`, a file already
  // holding this answer is left as it is, since Dorvik sends a changed file
  // once more), then, once the flow has recorded its decision, posts its
  // notice (false: the program's mailbox is gone).
  std::function<HandOverResult(const HeldRequest&, const std::vector<std::string>& answerCp936, bool again)> writeAnswer;
  std::function<bool(const HeldRequest&)> postAnswer;
  // Whether the program serves that line (topics naming others are refused).
  std::function<bool(const std::string& program, const std::string& line)> servesLine;
  std::function<void(const std::string&)> log;
};

// A request as a program handed it over, before the outbox has it.
struct TakenRequest {
  std::string program, line, terminal, code;
  std::vector<std::string> linesUtf8;
  std::vector<std::string> cp936Lines;  // as the request file holds them
  int port = 0;
  int64_t programPid = 0;
  bool awaitsAnswer = true;
  // When its notice was read (0: now). The program counts its wait from its
  // notice, not from the moment the outbox has the request, which comes
  // after the disk has taken the requests read before it.
  int64_t noticeUnixMs = 0;
};

class RequestFlow {
 public:
  RequestFlow(DurableOutbox& outbox, std::string base, FlowPorts ports, AnswerLimits limits,
              std::function<int64_t()> nowUnixMs);

  // At start: hand-overs a kill interrupted are made again or withdrawn,
  // and what is past its deadline expires.
  void Recover();
  // Keeps the request, then publishes it; false (and a log line) when the
  // outbox refuses it: the terminal's wait then runs out as if no host were there.
  bool Take(const TakenRequest& request);
  // Requests read together, kept in one commit (one wait for the disk), then
  // published; false when the outbox refuses them (none is taken then).
  bool TakeAll(const std::vector<TakenRequest>& requests);
  // Publishes everything the broker has not acknowledged, oldest first.
  void OnConnected();
  void OnDisconnected();
  // The broker acknowledged (or, `refused`, turned down) a publication; a
  // refused one is published again after the next reconnection.
  void OnPublished(int mid, bool refused = false);
  // An answer from the broker on `topic`.
  void OnAnswer(const std::string& topic, std::string_view payload);
  // The program with this pid ended: its waits are over.
  void OnProgramEnded(int64_t pid);
  // Expires what is due.
  void Tick();
  // When Tick has something to do next; 0 when nothing waits.
  int64_t NextDueUnixMs() const;
  // Requests held and not ended (for the log and the tests).
  size_t Waiting() const { return waiting_.size(); }

 private:
  void Publish(const HeldRequest& request);
  void PublishExpiry(const HeldRequest& request, const std::string& reason);
  void ExpireHeld(const HeldRequest& request, const std::string& reason);
  void HandOver(const HeldRequest& request, const std::vector<std::string>& answer, bool again);
  void Post(const HeldRequest& request);
  void Withdraw(const HeldRequest& request, const std::string& reason);
  void Error(const std::string& topic, const std::string& reason, const std::string& id = "");
  std::string TopicOf(const HeldRequest& request, const std::string& kind) const;

  DurableOutbox& outbox_;
  std::string base_;
  FlowPorts ports_;
  AnswerLimits limits_;
  std::function<int64_t()> now_;
  bool connected_ = false;
  // Unended requests that await an answer, by id.
  struct Wait {
    int64_t deadlineUnixMs = 0;
    int64_t programPid = 0;
    std::string program;
    int port = 0;
  };
  void Superseded(const HeldRequest& next);
  std::map<std::string, Wait> waiting_;
  int64_t lastPruneUnixMs_ = 0;
  // Late answers already reported on their expired topic: once is enough.
  std::set<std::string> lateReported_;
  ReportLimit errorReports_;
  // Publications the broker has yet to acknowledge, by mid: whose, what,
  // and on which connection they were made.
  struct InFlight {
    std::string id;
    bool expiry = false;
    int connection = 0;
  };
  int connection_ = 0;
  std::map<int, InFlight> inFlight_;
};

}  // namespace mqtt_gateway
