#include "tools/chaos/oracle.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

namespace chaos {

namespace {

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", s);
  return text;
}

class Judgement {
 public:
  Judgement(const std::vector<Event>& events, const Rules& rules) : events_(events), rules_(rules) {
    for (const auto& e : events_) {
      if (e.kind == EventKind::SessionEnd) {
        end_ = e.at;
        drained_ = e.detail == "drained";
      }
      if (e.kind == EventKind::Excuse) {
        (e.detail == kDiskFaults ? diskFaults_ : e.detail == kGatewayDown ? gatewayDown_ : excuses_).push_back(&e);
      }
    }
    if (!events_.empty() && end_ == 0) end_ = events_.back().at;
  }

  std::vector<Violation> Run() {
    Requests();
    Answers();
    Messages();
    Ending();
    AfterClose();
    Watchdog();
    Counted();
    Resources();
    CentralHost();
    std::sort(out_.begin(), out_.end(), [](const Violation& a, const Violation& b) { return a.at < b.at; });
    return out_;
  }

 private:
  void Flag(int invariant, double at, std::string what) { out_.push_back({invariant, at, std::move(what)}); }

  // The rules allow a loss for this terminal somewhere in [from, to].
  bool Excused(int terminal, double from, double to) const {
    for (const Event* e : excuses_) {
      if ((e->terminal == 0 || e->terminal == terminal) && e->at <= to && e->until >= from) return true;
    }
    return false;
  }
  // Request files could not be written somewhere in [from, to]. That
  // excuses only a request whose terminal cannot be told: the time query,
  // which has its answer (the time) from the program itself.
  bool DiskFaulted(double from, double to) const {
    for (const Event* e : diskFaults_) {
      if (e->at <= to && e->until >= from) return true;
    }
    return false;
  }
  // The MQTT gateway was down somewhere in [from, to]: a notice posted then
  // reached nobody.
  bool GatewayDown(double from, double to) const {
    for (const Event* e : gatewayDown_) {
      if (e->at <= to && e->until >= from) return true;
    }
    return false;
  }
  // Whether the session went on long enough after `at` for an outcome due
  // within `window` to be seen.
  bool Settled(double at, double window) const { return drained_ || at + window <= end_; }

  // The token of the latest request whose answer the host wrote, before
  // `e`, for e's terminal and with e's very text; "" when there is none.
  std::string WrittenWithText(const Event& e) const {
    const Event* written = LatestWrittenWithText(e);
    return written != nullptr ? written->token : std::string();
  }
  const Event* LatestWrittenWithText(const Event& e) const {
    const Event* written = nullptr;
    for (const auto& w : events_) {
      if (w.at > e.at) break;
      if (w.kind == EventKind::HostAnswered && w.terminal == e.terminal && w.detail == e.detail) written = &w;
    }
    return written;
  }

  // The token of the request a terminal's answer or failure text belongs
  // to: its own token; else the request whose answer the host wrote with
  // that very text (an answer of the header alone shows nothing), latest
  // first; else the terminal's latest request sent before it. (Requests of
  // one burst are sent at the same moment: the latest need not be the one.)
  std::string OwnerOf(const Event& e) const {
    if (!e.token.empty()) return e.token;
    std::string owner;
    if (e.kind == EventKind::TerminalAnswer) {
      owner = WrittenWithText(e);
      if (!owner.empty()) return owner;
    }
    for (const auto& s : events_) {
      if (s.at > e.at) break;
      if (s.kind == EventKind::RequestSent && s.terminal == e.terminal) owner = s.token.empty() ? "" : s.token;
    }
    return owner;
  }

  // What a terminal heard of a reply while the rules allowed losses (it was
  // switched on again, or its line came back, in the middle of the reply):
  // a screen with no token that the host never wrote, typically the reply's
  // end alone. It is the radio, not an answer shown.
  // An empty screen is also what an answer of the header alone shows: one
  // the host wrote longer ago than an answer takes (seed 301: written and
  // shown 26 s before) is not what the terminal hears now.
  bool RadioFragment(const Event& e) const {
    if (e.kind != EventKind::TerminalAnswer || !e.token.empty()) return false;
    const Event* written = LatestWrittenWithText(e);
    if (written != nullptr && written->at >= e.at - rules_.deliverWindow) return false;
    return Excused(e.terminal, e.at - rules_.deliverWindow, e.at);
  }

  void Requests() {
    struct Life {
      std::vector<const Event*> sent, received, busy, answered, withheld, shown;
    };
    std::map<std::string, Life> lives;  // by token, or "T<n>/<code>" for requests without one
    auto key = [](const Event& e) { return e.token.empty() ? Cat("T", e.terminal, "/", e.code) : e.token; };
    for (const auto& e : events_) {
      switch (e.kind) {
        case EventKind::RequestSent: lives[key(e)].sent.push_back(&e); break;
        case EventKind::HostReceived: lives[key(e)].received.push_back(&e); break;
        case EventKind::HostAnswered: lives[e.token].answered.push_back(&e); break;
        case EventKind::HostWithheld: lives[e.token].withheld.push_back(&e); break;
        case EventKind::TerminalBusy: {
          std::string owner = OwnerOf(e);
          if (!owner.empty()) lives[owner].busy.push_back(&e);
          break;
        }
        case EventKind::TerminalAnswer: {
          if (RadioFragment(e)) break;
          std::string owner = OwnerOf(e);
          if (!owner.empty()) lives[owner].shown.push_back(&e);
          break;
        }
        default: break;
      }
    }
    for (const auto& [token, life] : lives) {
      // Damaged bytes on the line may make a request of their own, which has
      // no token; that is the radio's doing while the line is being damaged.
      bool fromDamage = life.sent.empty() && !life.received.empty() && life.received.front()->token.empty() &&
                        Excused(life.received.front()->terminal, life.received.front()->at - 3, life.received.front()->at);
      if (life.received.size() > life.sent.size() && !fromDamage) {
        const Event& extra = *life.received[life.sent.size()];
        Flag(1, extra.at, Cat("request ", token, " reached the host ", life.received.size(), " times, sent in full ", life.sent.size(), " times"));
      }
      if (life.sent.empty()) continue;
      const Event& first = *life.sent.front();
      const Event& last = *life.sent.back();
      int terminal = first.terminal;
      // Told it failed although the host answered it in time.
      for (const Event* busy : life.busy) {
        // Once shown its answer, a failure belongs to a later sending.
        bool shownBefore = false;
        for (const Event* shown : life.shown) shownBefore = shownBefore || shown->at <= busy->at;
        for (const Event* answer : life.answered) {
          if (answer->flag != 0 && answer->at <= busy->at && !shownBefore) {
            Flag(1, busy->at, Cat("T", terminal, " was told ", token, " failed although the host answered it in time at ", Seconds(answer->at)));
          }
        }
      }
      // Told it failed, and then shown an answer to the same sending.
      for (const Event* busy : life.busy) {
        for (const Event* shown : life.shown) {
          bool resent = false;
          for (const Event* s : life.sent) resent = resent || (s->at > busy->at && s->at < shown->at);
          if (shown->at > busy->at && !resent && shown->terminal == busy->terminal) {
            Flag(1, shown->at, Cat("T", terminal, " was told ", token, " failed, then shown an answer to it"));
          }
        }
      }
      if (life.received.empty() && life.busy.empty()) {
        double window = rules_.answerLimit + 5;
        bool untellable = first.code == kTimeQueryCode && DiskFaulted(first.at - 1, last.at + 1);
        // A station's terminal hears nothing of a request whose notice
        // reached no gateway (dorvik hands over its backlog one at a time,
        // each up to its limit, so the notice may come well after the send).
        untellable = untellable || (rules_.centralHost && !rules_.failureText && GatewayDown(first.at - 1, last.at + 45));
        // Nor of one the gateway's outbox could not keep (not taken by design).
        untellable = untellable || (rules_.centralHost && !rules_.failureText && DiskFaulted(first.at - 1, last.at + 1));
        // A time query or a terminal's short message has its answer (the
        // time, an acknowledgement) from the program whether or not a
        // host takes its notice (rovan may first wait 5 s for the host to
        // read the last such file of the line).
        bool ownAnswer = first.code == kTimeQueryCode || first.code == kShortMessageCode;
        untellable = untellable || (rules_.centralHost && ownAnswer && GatewayDown(first.at - 1, last.at + 6));
        if (Settled(last.at, window) && !Excused(terminal, first.at, last.at + window) && !untellable) {
          Flag(1, last.at, Cat("request ", token, " from T", terminal, " never reached the host and the terminal was not told"));
        }
      }
      // The host gave up on it: a terminal that can be told must be told.
      if (rules_.failureText && !life.withheld.empty() && life.busy.empty() && life.shown.empty()) {
        const Event& gaveUp = *life.withheld.front();
        double window = rules_.answerLimit + 5;
        if (Settled(gaveUp.at, window) && !Excused(terminal, gaveUp.at, gaveUp.at + window)) {
          Flag(1, gaveUp.at, Cat("request ", token, " of T", terminal, " got no answer in time and the terminal was never told"));
        }
      }
      if (life.shown.size() > life.sent.size()) {
        std::string shown;
        for (const Event* e : life.shown) shown += Cat(" [", Seconds(e->at), " \"", e->detail, "\"]");
        Flag(2, life.shown.back()->at, Cat("T", terminal, " was shown the answer to ", token, " ", life.shown.size(), " times, sent it ", life.sent.size(), " times:", shown));
      }
    }
  }

  void Answers() {
    std::map<std::string, std::vector<const Event*>> written;
    for (const auto& e : events_) {
      if (e.kind == EventKind::HostAnswered) written[e.token].push_back(&e);
    }
    for (const auto& e : events_) {
      if (e.kind != EventKind::TerminalAnswer || RadioFragment(e)) continue;
      std::string owner = OwnerOf(e);
      auto it = written.find(owner);
      if (owner.empty() || it == written.end()) {
        Flag(2, e.at, Cat("T", e.terminal, " was shown an answer the host never wrote for it: \"", e.detail, "\""));
        continue;
      }
      bool sameText = false, ownTerminal = false;
      for (const Event* w : it->second) {
        ownTerminal = ownTerminal || w->terminal == e.terminal;
        sameText = sameText || (w->terminal == e.terminal && w->detail == e.detail);
      }
      if (!ownTerminal) {
        Flag(2, e.at, Cat("T", e.terminal, " was shown the answer written for T", it->second.front()->terminal, " (", owner, ")"));
      } else if (!sameText && !Excused(e.terminal, e.at - rules_.deliverWindow, e.at)) {
        // (A terminal switched off or a line pulled out while a reply went
        // out shows what it heard of it: the radio, not the program.)
        Flag(2, e.at, Cat("T", e.terminal, " was shown \"", e.detail, "\" for ", owner, ", the host wrote \"", it->second.front()->detail, "\""));
      }
    }
    for (const auto& [token, answers] : written) {
      for (const Event* w : answers) {
        if (w->flag == 0) continue;  // the rules do not require this one to arrive
        bool shown = false;
        for (const auto& e : events_) {
          shown = shown || (e.kind == EventKind::TerminalAnswer && e.at >= w->at && e.terminal == w->terminal &&
                            OwnerOf(e) == token && e.detail == w->detail);
        }
        // An answer on its way when another line's request is held waits
        // with the rest of the link (seed 303: written 31 ms before the host
        // held a request on the other line, the close came 14 s into the hold).
        double window = DeliveryWindow(w->at);
        if (!shown && Settled(w->at, window) && !Excused(w->terminal, w->at - rules_.answerLimit, w->at + window)) {
          Flag(2, w->at, Cat("the host's answer to ", token, " never reached T", w->terminal, ": \"", w->detail, "\""));
        }
      }
    }
  }

  // While the host holds a request the link serves nobody else (it waits
  // for the answer, at most the answer limit), so an answer or a message
  // due then has its delivery window only from the link's release. Grows the window by
  // the time held within it, until that no longer changes it.
  double DeliveryWindow(double at) const {
    std::vector<std::pair<double, double>> holds;
    for (const auto& r : events_) {
      if (r.kind != EventKind::HostReceived || r.token.empty() || r.code == kTimeQueryCode || r.code == kShortMessageCode) continue;
      double until = r.at + rules_.answerLimit;
      for (const auto& a : events_) {
        if (a.kind == EventKind::HostAnswered && a.token == r.token && a.flag != 0 && a.at >= r.at) {
          until = std::min(until, a.at);
          break;
        }
      }
      holds.emplace_back(r.at, until);
    }
    double window = rules_.deliverWindow;
    for (int pass = 0; pass < 16; ++pass) {
      double held = 0;
      for (const auto& [from, until] : holds) held += std::max(0.0, std::min(until, at + window) - std::max(from, at));
      if (rules_.deliverWindow + held <= window) break;
      window = rules_.deliverWindow + held;
    }
    return window;
  }

  void Messages() {
    std::map<std::string, const Event*> posted;
    std::map<std::string, int> received;
    std::map<int, const Event*> latestReceived;  // by terminal: the latest sent of those it received
    for (const auto& e : events_) {
      if (e.kind == EventKind::MessagePosted) posted[e.token] = &e;
    }
    for (const auto& e : events_) {
      if (e.kind != EventKind::MessageReceived) continue;
      auto it = posted.find(e.token);
      if (it == posted.end()) {
        Flag(3, e.at, Cat("T", e.terminal, " received a message nobody sent it: \"", e.detail, "\""));
        continue;
      }
      ++received[e.token];
      // Behind the gateway messages come in bursts: each terminal gets them in the order sent.
      if (rules_.centralHost && it->second->terminal == e.terminal) {
        const Event*& latest = latestReceived[e.terminal];
        if (latest != nullptr && it->second->at < latest->at) {
          Flag(3, e.at, Cat("T", e.terminal, " received \"", e.detail, "\" after \"", latest->detail, "\", sent after it"));
        }
        if (latest == nullptr || it->second->at > latest->at) latest = it->second;
      }
      if (it->second->terminal != e.terminal) {
        Flag(3, e.at, Cat("T", e.terminal, " received the message for T", it->second->terminal, ": \"", e.detail, "\""));
      } else if (it->second->detail != e.detail) {
        Flag(3, e.at, Cat("T", e.terminal, " received \"", e.detail, "\", the host sent \"", it->second->detail, "\""));
      }
    }
    for (const auto& [token, post] : posted) {
      int count = received[token];
      if (count > 1) Flag(3, post->at, Cat("message ", token, " reached T", post->terminal, " ", count, " times"));
      double window = DeliveryWindow(post->at);
      if (count == 0 && Settled(post->at, window) && !Excused(post->terminal, post->at, post->at + window)) {
        Flag(3, post->at, Cat("message ", token, " never reached T", post->terminal, ": \"", post->detail, "\""));
      }
    }
  }

  void Ending() {
    std::optional<double> asked;
    std::map<std::string, double> back;  // line -> when it came back, until polled
    for (const auto& e : events_) {
      switch (e.kind) {
        case EventKind::CloseAsked: asked = e.at; break;
        case EventKind::Exited:
          if (!asked) {
            Flag(4, e.at, Cat("the program ended unasked: ", e.detail));
          } else if (e.detail != "exit 0") {
            Flag(4, e.at, Cat("closed on request, it ended with ", e.detail));
          } else if (e.value > rules_.closeLimit) {
            Flag(4, e.at, Cat("the close took ", Seconds(e.value)));
          }
          break;
        case EventKind::Sanitizer: Flag(4, e.at, Cat("sanitizer: ", e.detail)); break;
        case EventKind::PollInDownload: Flag(4, e.at, Cat("a poll during the download: ", e.detail)); break;
        case EventKind::LineBack: back[e.detail] = e.at; break;
        case EventKind::Excuse:
          // A download asked for before a returned line was polled again
          // holds polling off by design: that return is not timed.
          if (e.detail == kDownloadExcuse || e.detail == kResumeUntimed) back.clear();
          break;
        case EventKind::Polled: {
          auto it = back.find(e.detail);
          if (it == back.end()) break;
          if (e.at - it->second > rules_.resumeLimit) {
            Flag(4, e.at, Cat(e.detail, " was polled ", Seconds(e.at - it->second), " after its return"));
          }
          back.erase(it);
          break;
        }
        case EventKind::ServerReply:
          // A client whose answer the close cut short is not held against the program.
          if (e.flag == 0 && e.detail.rfind("good", 0) == 0 && !asked) Flag(4, e.at, Cat("server: ", e.detail));
          break;
        default: break;
      }
    }
    for (const auto& [line, at] : back) {
      if (at + rules_.resumeLimit <= end_ && !asked) Flag(4, at, Cat(line, " came back and was never polled again"));
      if (asked && at + rules_.resumeLimit <= *asked) Flag(4, at, Cat(line, " came back and was never polled again"));
    }
  }

  // Once the program has confirmed a close (16 0 0 back to the host), no
  // notice may follow: a request handed over then is booked by the host
  // while the terminal is told it failed, and booked again when the waiter
  // sends it once more.
  // Dorvik confirms nothing: a close the host posted while it held a request
  // (the program waits for that request's read or answer and hands over no
  // other meanwhile) is the moment instead.
  void AfterClose() {
    std::optional<double> closed;
    const char* how = "confirmed";
    for (const auto& e : events_) {
      if ((e.kind == EventKind::CloseEchoed || e.kind == EventKind::CloseHeld) && !closed) {
        closed = e.at;
        how = e.kind == EventKind::CloseEchoed ? "confirmed" : "posted while a request was held";
      }
      if (e.kind == EventKind::HostNotice && closed && e.at >= *closed) {
        Flag(4, e.at, Cat(e.detail.rfind("request file", 0) == 0 ? "" : "notice ", e.detail, " after the close was ", how,
                          " at ", Seconds(*closed)));
      }
    }
  }

  // The service manager ends a program whose watchdog pings stop for longer
  // than the interval it gave: from one ping to the next, and from the last
  // to the close asked for (or the session's end when none was).
  void Watchdog() {
    const Event* last = nullptr;
    std::optional<double> asked;
    for (const auto& e : events_) {
      if (e.kind == EventKind::CloseAsked && !asked) asked = e.at;
      if (e.kind != EventKind::WatchdogPing || (asked && e.at > *asked)) continue;
      if (last != nullptr && e.at - last->at > e.value) {
        Flag(4, e.at, Cat("no watchdog ping for ", Seconds(e.at - last->at), " (interval ", Seconds(e.value), ")"));
      }
      last = &e;
    }
    double until = asked ? *asked : end_;
    if (last != nullptr && until - last->at > last->value) {
      Flag(4, until, Cat("no watchdog ping for ", Seconds(until - last->at), " before the ", asked ? "close" : "session's end",
                         " (interval ", Seconds(last->value), ")"));
    }
  }

  // While a line's output is held nothing leaves it: what the program counts
  // (or captures) as sent then is more than the line carried.
  void Counted() {
    for (const auto& e : events_) {
      if (e.kind == EventKind::LineHeld && e.value > e.flag) {
        Flag(6, e.at, Cat(e.detail, ": ", static_cast<long>(e.value), " bytes counted as sent while the line carried ", e.flag));
      }
    }
  }

  void Resources() {
    std::vector<const Event*> samples;
    for (const auto& e : events_) {
      if (e.kind == EventKind::Resources) samples.push_back(&e);
    }
    if (samples.size() < 8) return;
    size_t quarter = samples.size() / 4;
    double earlyFds = 0, earlyKb = 0, lateFds = 1e18, lateKb = 1e18;
    // Early peak against late floor: a value that only rose and stays up.
    for (size_t i = 0; i < quarter; ++i) {
      earlyFds = std::max(earlyFds, double(samples[i]->flag));
      earlyKb = std::max(earlyKb, samples[i]->value);
    }
    for (size_t i = samples.size() - quarter; i < samples.size(); ++i) {
      lateFds = std::min(lateFds, double(samples[i]->flag));
      lateKb = std::min(lateKb, samples[i]->value);
    }
    // The runner's own background clients (a streaming client, half
    // requests held against /metrics) stay connected until the program
    // ends: the connections they made are the program's to hold.
    double heldByClients = 0;
    for (const auto& e : events_) {
      if (e.kind != EventKind::ServerReply) continue;
      if (e.detail.rfind("streamed ", 0) != 0 && e.detail.rfind("held half a request on ", 0) != 0) continue;
      size_t on = e.detail.rfind(" on ");
      if (on != std::string::npos) heldByClients += std::atof(e.detail.c_str() + on + 4);
    }
    if (lateFds > earlyFds + rules_.fdGrowth + heldByClients) {
      Flag(5, samples.back()->at, Cat("descriptors grew from ", int(earlyFds), " to ", int(lateFds)));
    }
    if (lateKb > earlyKb + rules_.memoryGrowthKb) {
      Flag(5, samples.back()->at, Cat("resident memory grew from ", int(earlyKb), " kB to ", int(lateKb), " kB"));
    }
  }


  // Behind the MQTT gateway the central host learns of each request by the
  // gateway's id, answers it, and is told when it expired (it then voids
  // what it booked). Every request a terminal sent in full ends in one
  // outcome: an answer shown, or (rovan) the busy text; dorvik's terminal
  // hears nothing when no answer comes. An answer shown was never expired, a
  // request told failed never reached the central host or was expired, and
  // no answer reaches a terminal twice. The central host tags each answer
  // with its request's number, so a shown text names its id (a login's
  // verdict has no room for one: those are counted).
  void CentralHost() {
    if (!rules_.centralHost) return;
    struct Request {
      const Event* received = nullptr;
      std::vector<const Event*> answered, expired;
    };
    std::map<std::string, Request> byId;
    bool badAnswersSent = false;
    for (const auto& e : events_) {
      switch (e.kind) {
        case EventKind::HostReceived:
          if (!e.id.empty() && byId[e.id].received == nullptr) byId[e.id].received = &e;
          break;
        case EventKind::HostAnswered:
          if (!e.id.empty()) byId[e.id].answered.push_back(&e);
          break;
        case EventKind::HostExpired: byId[e.id].expired.push_back(&e); break;
        case EventKind::Fault:
          if (e.detail.rfind(kBadAnswersNote, 0) == 0) badAnswersSent = true;
          break;
        case EventKind::GatewayError:
          // A second answer is refused by design (and QoS 1 may deliver one twice);
          // so are the central host's deliberately bad ones (no id, or one it made up).
          if (badAnswersSent && (e.id.empty() || e.id.rfind(kBadAnswerId, 0) == 0)) break;
          if (e.detail.rfind("twice", 0) != 0) Flag(7, e.at, Cat("the gateway refused an answer (id ", e.id, "): ", e.detail));
          break;
        case EventKind::GatewayExited:
          if (e.value < 0) {
            Flag(4, e.at, Cat("the gateway ended unasked: ", e.detail));
          } else if (e.detail != "exit 0") {
            Flag(4, e.at, Cat("the gateway, stopped, ended with ", e.detail));
          } else if (e.value > rules_.gatewayStopLimit) {
            Flag(4, e.at, Cat("the gateway took ", Seconds(e.value), " to stop"));
          }
          break;
        default: break;
      }
    }
    struct Outcomes {
      std::vector<const Event*> sent, shown, busy;
      int received = 0;      // distinct ids the central host received
      int live = 0;          // of those, never expired
      int answeredLive = 0;  // of those, answered
      // Sendings that never reached the central host: told they failed, or
      // (rovan) a repeat of the request the program answers itself with
      // the answer it showed last.
      int Unreceived() const { return std::max(0, static_cast<int>(sent.size()) - received); }
    };
    std::map<std::string, Outcomes> byToken;
    for (const auto& e : events_) {
      if (e.kind == EventKind::RequestSent && !e.token.empty() && e.code != kShortMessageCode && e.code != kTimeQueryCode) {
        byToken[e.token].sent.push_back(&e);
      } else if (e.kind == EventKind::TerminalAnswer && !RadioFragment(e)) {
        std::string owner = OwnerOf(e);
        if (!owner.empty()) byToken[owner].shown.push_back(&e);
      } else if (e.kind == EventKind::TerminalBusy) {
        std::string owner = OwnerOf(e);
        if (!owner.empty()) byToken[owner].busy.push_back(&e);
      }
    }
    for (const auto& [id, request] : byId) {
      if (request.received == nullptr || request.received->token.empty()) continue;
      auto found = byToken.find(request.received->token);
      if (found == byToken.end()) continue;  // awaits no answer, or never sent (invariant 1)
      ++found->second.received;
      if (!request.expired.empty()) continue;
      ++found->second.live;
      if (!request.answered.empty()) ++found->second.answeredLive;
    }
    // Each tagged answer shown, to its id.
    std::map<std::string, std::vector<const Event*>> shownById;
    std::map<std::string, int> repeatsById;  // how often the program may show it again itself
    for (const auto& [token, life] : byToken) {
      for (const Event* shown : life.shown) {
        const Event* answer = nullptr;
        for (const auto& [id, request] : byId) {
          for (const Event* a : request.answered) {
            if (a->terminal == shown->terminal && a->detail == shown->detail && a->at <= shown->at && a->detail.find('#') != std::string::npos) {
              answer = a;
            }
          }
        }
        if (answer == nullptr) continue;
        shownById[answer->id].push_back(shown);
        repeatsById[answer->id] = life.Unreceived();
        const auto& expired = byId[answer->id].expired;
        if (!expired.empty()) {
          Flag(7, shown->at, Cat("T", shown->terminal, " was shown the answer to ", token, " (id ", answer->id,
                                 "), which the central host was told expired (", expired.front()->detail, ") at ",
                                 Seconds(expired.front()->at)));
        }
      }
    }
    for (const auto& [id, shown] : shownById) {
      if (static_cast<int>(shown.size()) > 1 + repeatsById[id]) {
        Flag(7, shown[1]->at, Cat("the answer to id ", id, " reached T", shown[1]->terminal, " ", shown.size(), " times"));
      }
    }
    for (const auto& [token, life] : byToken) {
      if (life.sent.empty()) continue;
      const Event& last = *life.sent.back();
      int terminal = last.terminal;
      int sent = static_cast<int>(life.sent.size());
      int shown = static_cast<int>(life.shown.size());
      int busy = static_cast<int>(life.busy.size());
      if (shown > life.answeredLive + life.Unreceived()) {
        Flag(7, life.shown.back()->at, Cat("T", terminal, " was shown ", shown, " answers to ", token, ", the central host has ",
                                           life.answeredLive, " answered and not expired, of ", sent, " sendings"));
      }
      if (busy > sent - life.live) {
        Flag(7, life.busy.back()->at, Cat("T", terminal, " was told ", token, " failed ", busy, " times; sent ", sent,
                                          " times, ", life.live, " of them received by the central host and never expired"));
      }
      if (!Settled(last.at, rules_.answerLimit + rules_.deliverWindow)) continue;
      if (rules_.failureText && shown + busy != sent) {
        Flag(7, last.at, Cat("T", terminal, " sent ", token, " ", sent, " times and saw ", shown, " answers and ", busy,
                             " busy texts: each sending ends in exactly one"));
      }
      if (shown < life.live) {
        Flag(7, last.at, Cat("the central host received ", token, " of T", terminal, " ", life.live,
                             " times without being told it expired, and the terminal was shown ", shown, " answers"));
      }
    }
  }

  const std::vector<Event>& events_;
  const Rules& rules_;
  std::vector<const Event*> excuses_, diskFaults_, gatewayDown_;
  double end_ = 0;
  bool drained_ = false;
  std::vector<Violation> out_;
};

}  // namespace

std::vector<Violation> Judge(const std::vector<Event>& session, const Rules& rules) {
  return Judgement(session, rules).Run();
}

}  // namespace chaos
