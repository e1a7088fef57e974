/*
 * Names event kinds, formats events as one-line text, and keeps the run's history. History guards
 * one event vector with a mutex, so appends from several threads and the oracle's reads each see
 * it whole. Recorder stamps each event with the clock, its program and its session before
 * appending. Events belong to a program by their party's prefix up to the first '-', on which
 * Session, Tail and Forget all filter.
 */
#include "tools/chaos/history.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace chaos {

// Used by Describe; a value outside the listed kinds gives '?'.
const char* KindName(EventKind kind) {
  switch (kind) {
    case EventKind::SessionStart: return "session-start";
    case EventKind::SessionEnd: return "session-end";
    case EventKind::RequestSent: return "request-sent";
    case EventKind::HostReceived: return "host-received";
    case EventKind::HostAnswered: return "host-answered";
    case EventKind::HostWithheld: return "host-withheld";
    case EventKind::TerminalAnswer: return "terminal-answer";
    case EventKind::TerminalBusy: return "terminal-busy";
    case EventKind::MessagePosted: return "message-posted";
    case EventKind::MessageReceived: return "message-received";
    case EventKind::Excuse: return "excuse";
    case EventKind::LineBack: return "line-back";
    case EventKind::Polled: return "polled";
    case EventKind::CloseAsked: return "close-asked";
    case EventKind::Exited: return "exited";
    case EventKind::Sanitizer: return "sanitizer";
    case EventKind::DownloadStarted: return "download-started";
    case EventKind::DownloadEnded: return "download-ended";
    case EventKind::PollInDownload: return "poll-in-download";
    case EventKind::Resources: return "resources";
    case EventKind::ServerReply: return "server-reply";
    case EventKind::Fault: return "fault";
    case EventKind::CloseEchoed: return "close-echoed";
    case EventKind::HostNotice: return "host-notice";
    case EventKind::CloseHeld: return "close-held";
    case EventKind::LineHeld: return "line-held";
    case EventKind::WatchdogPing: return "watchdog-ping";
    case EventKind::HostExpired: return "host-expired";
    case EventKind::GatewayError: return "gateway-error";
    case EventKind::GatewayExited: return "gateway-exited";
  }
  return "?";
}

std::string Describe(const Event& e) {
  char head[96];
  // Fixed-width head: time at 3.5 s in session 2 for rovan-T3 gives '    3.500 s #2 rovan-T3
  // request-sent    '; longer names push the columns.
  std::snprintf(head, sizeof head, "%9.3f s #%d %-12s %-16s", e.at, e.session, e.party.c_str(), KindName(e.kind));
  std::string text = head;
  // Zero and empty fields are left out, so a field that really is 0 does not show.
  if (e.terminal != 0) text += Cat(" T", e.terminal);
  if (!e.token.empty()) text += Cat(" ", e.token);
  if (!e.code.empty()) text += Cat(" [", e.code, "]");
  if (!e.id.empty()) text += Cat(" id=", e.id);
  if (e.flag != 0) text += Cat(" flag=", e.flag);
  if (e.value != 0) {
    char v[32];
    std::snprintf(v, sizeof v, " value=%.3f", e.value);
    text += v;
  }
  if (e.until != 0) {
    char v[32];
    std::snprintf(v, sizeof v, " until=%.3f", e.until);
    text += v;
  }
  if (!e.detail.empty()) text += Cat(" \"", e.detail, "\"");
  return text;
}

// A party with no '-' is a program of its own: find gives npos and substr keeps the whole name.
std::string ProgramOf(const Event& event) { return event.party.substr(0, event.party.find('-')); }

void History::Add(Event event) {
  std::lock_guard guard(lock_);
  events_.push_back(std::move(event));
}

std::vector<Event> History::Snapshot() const {
  std::lock_guard guard(lock_);
  // Returns a copy taken under the lock, so the caller reads it while others keep appending.
  return events_;
}

std::vector<Event> History::Session(const std::string& program, int session) const {
  std::lock_guard guard(lock_);
  std::vector<Event> out;
  for (const auto& e : events_) {
    if (e.session == session && ProgramOf(e) == program) out.push_back(e);
  }
  return out;
}

std::string History::Tail(const std::string& program, size_t count) const {
  std::lock_guard guard(lock_);
  // std::map orders the parties by name; the pointers into events_ stay valid because the lock is
  // held until the text is built.
  std::map<std::string, std::vector<const Event*>> byParty;
  for (const auto& e : events_) {
    if (ProgramOf(e) == program) byParty[e.party].push_back(&e);
  }
  std::string text;
  for (const auto& [party, events] : byParty) {
    text += Cat("  last events of ", party, ":\n");
    // With fewer events than count, all of them are printed.
    size_t from = events.size() > count ? events.size() - count : 0;
    for (size_t i = from; i < events.size(); ++i) text += Cat("    ", Describe(*events[i]), "\n");
  }
  return text;
}

void History::Forget(const std::string& program, int session) {
  std::lock_guard guard(lock_);
  // Removes every session up to and including `session`, not only that one; other programs' events
  // stay.
  events_.erase(std::remove_if(events_.begin(), events_.end(),
                               [&](const Event& e) { return e.session <= session && ProgramOf(e) == program; }),
                events_.end());
}

void Recorder::Add(const std::string& party, EventKind kind, int terminal, const std::string& token,
                   const std::string& code, const std::string& detail, double value, int flag, double until,
                   const std::string& id) const {
  Event e;
  e.at = now();
  // 'T3' of rovan becomes 'rovan-T3', which ProgramOf maps back to 'rovan'.
  e.party = Cat(program, "-", party);
  e.kind = kind;
  e.session = session;
  e.terminal = terminal;
  e.token = token;
  e.code = code;
  e.detail = detail;
  e.value = value;
  e.flag = flag;
  e.until = until;
  e.id = id;
  history->Add(std::move(e));
}

}  // namespace chaos
