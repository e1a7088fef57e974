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
};

}  // namespace chaos
