#pragma once
// The central host behind the MQTT gateway, played by the runner as a
// libmosquitto client: it takes each request the gateway publishes (once
// per id, however often it comes), answers it at once, late, past its
// deadline, never or twice as the episode draws, and records every request,
// answer, expiry and error it saw. Each answer's first line carries the
// request's number in the session ("#12"), so a terminal's screen names
// the id it answers.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/chaos/history.h"
#include "tools/chaos/scenario.h"

struct mosquitto;
struct mosquitto_message;

namespace chaos {

class CentralHost {
 public:
  CentralHost(Program program, std::string base, History& history, Rng rng, std::function<double()> now, int session);
  ~CentralHost();
  CentralHost(const CentralHost&) = delete;
  CentralHost& operator=(const CentralHost&) = delete;

  // Connects in the background (a persistent session, so requests published
  // while the broker restarts wait for it) and keeps reconnecting.
  bool Connect(int port, std::string& error);
  void SetChaotic(bool chaotic) { chaotic_ = chaotic; }
  // The answer to the request carrying `token` goes `msBefore` ms before
  // the gateway's deadline, whatever the episode draws.
  void AnswerNearDeadline(const std::string& token, int msBefore);
  // Once the next answer is sent: `delayMs` on, `then` runs (the gateway is
  // killed inside its hand-over). Off again with Disarm().
  void AfterNextAnswer(int delayMs, std::function<void()> then);
  void Disarm() { afterAnswer_ = nullptr; }
  // `count` short messages back to back to `terminal` (tokens M<first>...),
  // as soon as a request showed the terminal's topic.
  void SendMessages(int terminal, int count, int firstToken);
  // `count` answers that are no JSON, lack fields or name unknown ids.
  void SendBadAnswers(int count);
  // Takes what came and publishes the answers that are due.
  void Step();
  // A request it has is not yet settled: neither expired nor its answer
  // shown on its terminal, and its deadline (with a little time for the
  // expiry to come) not yet past; or an answer is still to be sent.
  bool Holding() const;
  // When the gateway last came online (a live state publication, not the
  // retained one a subscription brings); -1 before.
  double GatewayOnlineAt() const { return onlineAt_; }

  int requests = 0;       // distinct requests taken
  int answers = 0;        // answers published
  int misbehaviours = 0;  // answers late, past the deadline, never, twice

 private:
  struct Incoming {
    double at;
    std::string topic, payload;
    bool retained;
  };
  struct Taken {
    std::string token, code, answerTopic, shown;
    int terminal = 0;
    double deadline = 0;  // on the runner's clock
    bool awaitsAnswer = true;
    bool expired = false;
    mutable bool seen = false;  // its answer was shown on its terminal
  };
  struct Due {
    double at;
    std::string id;
    std::string payload;
  };
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnDisconnect(mosquitto*, void* self, int rc);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
  void Record(EventKind kind, int terminal, const std::string& token, const std::string& code, const std::string& detail,
              const std::string& id) const;
  void OnIncoming(const Incoming& in);
  void OnRequest(const Incoming& in);
  void Plan(const std::string& id, Taken& taken, const std::vector<std::string>& lines);
  bool Shown(const Taken& taken) const;

  Program program_;
  std::string base_;
  History& history_;
  Rng rng_;
  std::function<double()> now_;
  int session_;
  mosquitto* mosq_ = nullptr;
  std::atomic<bool> connected_{false};
  bool chaotic_ = false;
  mutable std::mutex lock_;
  std::vector<Incoming> incoming_;  // from the network thread
  std::map<std::string, Taken> taken_;  // by id
  std::vector<Due> due_;
  double onlineAt_ = -1;
  std::map<std::string, int> nearDeadline_;      // token -> ms before the deadline
  std::map<int, std::string> terminalTopic_;     // terminal -> "<base>/<program>/<line>/<terminal>/"
  struct Burst {
    int terminal, count, firstToken;
  };
  std::vector<Burst> bursts_;
  int afterAnswerMs_ = 0;
  std::function<void()> afterAnswer_;
  int badAnswers_ = 0;
  void SendBursts();
};

}  // namespace chaos
