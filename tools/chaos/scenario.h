#pragma once
// The seeded part of a chaos run: a random generator with a fixed algorithm
// (so a seed means the same on every machine and compiler) and the plan of
// each episode, drawn from it before the episode runs.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace chaos {

// splitmix64: small, fast and fully specified.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int Range(int low, int high) { return low + static_cast<int>(Next() % static_cast<uint64_t>(high - low + 1)); }
  double Uniform(double low, double high) { return low + (high - low) * static_cast<double>(Next() >> 11) * 0x1.0p-53; }
  bool Chance(double p) { return Uniform(0, 1) < p; }
  // A generator of its own for one party, so that one party's draws do not
  // shift another's.
  Rng Fork(uint64_t salt) { return Rng(Next() ^ (salt * 0xD1B54A32D192ED03ull)); }

 private:
  uint64_t state_;
};

// Scenario classes, chosen with --classes.
inline const std::vector<std::string>& AllClasses() {
  static const std::vector<std::string> all = {"requests",  "host",        "link",      "unplug",   "close",
                                               "close-burst", "close-wait", "disk",     "messages", "msgserver",
                                               "msgserver-flood", "stream", "slow-scrape", "same-text", "hold",
                                               "watchdog", "download", "adapter", "mqtt"};
  return all;
}
using Classes = std::set<std::string>;

enum class Program { Rovan, Dorvik };
const char* ProgramName(Program program);

enum class ActionKind {
  Request,     // a terminal's request, sent when it is polled next
  Burst,       // several requests in one transmission of the station (second generation)
  Garbage,     // damaged or cut bytes from the station
  LinkFault,   // a terminal's next reply lost, damaged, cut or late (value: which one; delay in ms)
  SwitchOff,   // a terminal off for `seconds`
  Unplug,      // a line pulled out for `seconds`
  Message,     // the host posts a short message
  Disk,        // fault-injection rules for `seconds`
  Clients,     // message-server clients (text: good, bad-length, partial, idle, flood, flood-256)
  Download,    // the host asks for the download
  CloseNow,    // the session ends at once with this close (text: wm-close, wm-close-burst, sigterm)
  CloseInWait, // requests of `terminal` (a time query first on rovan); the host leaves the first file
               // on port `value` (0: any) unread and posts 16 0 0 `seconds` later
  Hold,        // the output of `line` held for `seconds` (tcflow TCOOFF), then released
  StationLost, // the station says it lost its settings: dorvik warns the operator
  BrokerStop,  // mqtt: the broker stopped (SIGTERM, its sessions kept) for `seconds`, then started again
  GatewayKill, // mqtt: the gateway killed (SIGKILL) and started again `seconds` later, same state and handle;
               // text "after-answer": once the central host has sent its next answer, `value` ms on
  GatewayDisk, // mqtt: fault rules (text) for the gateway's files for `seconds`; `requests` asked at once, their
               // answers sent `value` ms before the gateway's deadline (0: as the central host draws)
  MessageBurst,// mqtt: the central host sends `value` short messages back to back to `terminal` (tokens from `line`)
  BadAnswers,  // mqtt: the central host sends `value` answers that are no JSON, lack fields or name unknown ids
};

struct PlannedRequest {
  int terminal = 0;
  int type = 0;          // first generation: the frame's type byte
  std::string code;      // second generation: the four-character code
  std::string data;      // bytes after the terminal number
  std::string token;     // "Q" and six digits inside the data, "" when it carries none
  size_t packetSize = 50;
};

struct Action {
  double at = 0;  // seconds into the episode
  ActionKind kind = ActionKind::Request;
  std::vector<PlannedRequest> requests;  // Request (one), Burst (several)
  int terminal = 0;
  int line = 0;
  int value = 0;
  double seconds = 0;
  std::string text;
};

struct Episode {
  double seconds = 0;
  bool chaoticHost = false;  // the host answers late, never, twice, damaged ...
  bool sameText = false;     // answers without a token all read alike for a terminal
  std::vector<Action> actions;  // by time
};

// What a program's side offers the plan: its terminals and lines.
struct Layout {
  Program program = Program::Rovan;
  std::vector<int> terminals;
  int lines = 1;
  bool display = false;  // this session runs on a display (a warning waits for the operator)
};

// Draws one episode. `nextToken` numbers requests and messages across the run.
// A session behind the MQTT gateway plans with the classes {requests, mqtt}.
Episode PlanEpisode(Rng& rng, const Layout& layout, const Classes& classes, int& nextToken);

// The close that ends a drained session.
std::string PlanFinalClose(Rng& rng, const Classes& classes);

std::string Token(char letter, int number);

}  // namespace chaos
