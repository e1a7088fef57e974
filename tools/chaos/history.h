#pragma once
// What every party of a chaos run saw, in the order the runner learnt it:
// the terminals (through the simulators), the host, and the runner's own
// control of the programs. The oracle judges this history alone.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace chaos {

// Text joined by appending: GCC 12 at -O3 takes "literal" + std::string for
// an overlapping copy and warns.
inline void Append(std::string& text, const std::string& part) { text += part; }
inline void Append(std::string& text, const char* part) { text += part; }
template <class Number>
inline void Append(std::string& text, Number number) { text += std::to_string(number); }
template <class... Parts>
std::string Cat(const Parts&... parts) {
  std::string text;
  (Append(text, parts), ...);
  return text;
}

enum class EventKind {
  SessionStart,     // the program was started
  SessionEnd,       // detail "drained" (every request had its time) or "closed" (cut short on purpose)
  RequestSent,      // a terminal sent a request in full (token, code)
  HostReceived,     // the host read a request file after its notice (token, code, terminal)
  HostAnswered,     // the host wrote an answer and posted its notice; flag: the rules require its delivery
  HostWithheld,     // the host will not answer this request in time (never, too late, damaged)
  TerminalAnswer,   // a terminal completed an answer (token found in it, text as shown)
  TerminalBusy,     // a terminal was told its request failed
  MessagePosted,    // the host posted a short message (terminal = recipient, token, text)
  MessageReceived,  // a terminal received a short message (token, text)
  Excuse,           // from at to until, terminal (0: all): the rules allow losses (line out, terminal off, ...)
  LineBack,         // a pulled line is back (detail: line name)
  Polled,           // the first poll on a line after it came back (detail: line name)
  CloseAsked,       // detail: how (wm-close, wm-close-burst, sigterm)
  Exited,           // detail: exit status; value: seconds from CloseAsked (or -1: ended unasked)
  Sanitizer,        // a sanitizer report in the program's output (detail: its first line)
  DownloadStarted,  // the first download announcement went out
  DownloadEnded,    // the last closing announcement went out
  PollInDownload,   // a poll between them
  Resources,        // value: resident kB; flag: descriptors
  ServerReply,      // a message-server client's exchange (flag: OK received; detail: client kind)
  Fault,            // a fault applied (detail: what)
  CloseEchoed,      // the program posted 16 0 0 back: it confirmed the close
  HostNotice,       // a message from the program after its close echo (detail: "1280 w l"), or a request
                    // file that appeared after it (detail: the file)
  CloseHeld,        // the host posted 16 0 0 while it held a request (dorvik posts no echo): from here
                    // on nothing may be handed over, neither a notice nor a request file
  LineHeld,         // a line's output held: value = bytes the program counted as sent meanwhile,
                    // flag = bytes the line carried meanwhile, detail = line and where counted
  WatchdogPing,     // the program pinged the service watchdog (value: the interval it was given, s)
  HostExpired,      // mqtt: the central host was told a request expired (id, token, detail: reason)
  GatewayError,     // mqtt: the gateway reported an answer on its errors topic (id when known, detail: reason)
  GatewayExited,    // mqtt: the gateway ended (detail: status; value: seconds from its stop, -1: ended unasked)
};

const char* KindName(EventKind kind);

// The excuse the runner records when the host asks for a download.
inline constexpr const char* kDownloadExcuse = "download";
// The excuse the runner records when a returned line may rightly wait
// before its next poll: a download still runs, or the host began to hold a
// request (the link serves nobody while it waits for the host).
inline constexpr const char* kResumeUntimed = "resume not timed";
// The excuse the runner records while file calls fail on purpose.
inline constexpr const char* kDiskFaults = "file calls failing";
// The excuse the runner records while a warning waits for the operator.
inline constexpr const char* kOperatorWait = "a warning waits for the operator";
// The excuse the runner records while the MQTT gateway is down (killed, not
// yet started again): notices posted meanwhile reach nobody.
inline constexpr const char* kGatewayDown = "gateway down";
// A first-generation time query: the program answers it itself.
inline constexpr const char* kTimeQueryCode = "KJ  ";
// A terminal's short message: the host answers nothing.
inline constexpr const char* kShortMessageCode = "DX  ";
// Behind the gateway: the central host's deliberately bad answers (the
// gateway reports them on its errors topic, which is then no fault).
inline constexpr const char* kBadAnswersNote = "central host: bad answers x";
inline constexpr const char* kBadAnswerId = "chaos-bad-";

struct Event {
  double at = 0;          // seconds since the run started
  std::string party;      // "rovan", "rovan-host", "rovan-T3", "runner", ...
  EventKind kind = EventKind::Fault;
  int session = 0;
  int terminal = 0;
  std::string token;      // the request's or message's token, "" when it has none
  std::string code;       // request code, four characters
  std::string detail;     // text as shown, reason, how ...
  double value = 0;       // seconds, kB ...
  int flag = 0;
  double until = 0;       // Excuse: end of the window
  std::string id;         // mqtt: the gateway's id of the request
};

std::string Describe(const Event& event);

// Appended to from several threads; read whole by the oracle.
class History {
 public:
  void Add(Event event);
  std::vector<Event> Snapshot() const;
  // The events of one program's session.
  std::vector<Event> Session(const std::string& program, int session) const;
  // The last `count` events of each party whose name starts with `program`.
  std::string Tail(const std::string& program, size_t count) const;
  // Keeps memory flat over a long run: sessions already judged go.
  void Forget(const std::string& program, int session);

 private:
  mutable std::mutex lock_;
  std::vector<Event> events_;
};

// Adds the events of one party of one program's session, stamped now.
struct Recorder {
  History* history = nullptr;
  std::string program;
  int session = 0;
  std::function<double()> now;
  void Add(const std::string& party, EventKind kind, int terminal, const std::string& token, const std::string& code,
           const std::string& detail, double value = 0, int flag = 0, double until = 0, const std::string& id = "") const;
};

// The program an event belongs to: the party up to its first '-'.
std::string ProgramOf(const Event& event);

}  // namespace chaos
