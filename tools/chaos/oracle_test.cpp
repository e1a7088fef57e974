// The oracle against small recorded histories, each breaking one invariant
// (or none): it must name exactly the invariants a history breaks.
#include <gtest/gtest.h>

#include <set>

#include "tools/chaos/oracle.h"

namespace chaos {
namespace {

using K = EventKind;

// Builds one recorded event. The time, kind and terminal are given, and the party name and code
// are fixed for every event. A terminal of 0 marks an event that belongs to no single terminal,
// such as a close, an exit or a session-wide excuse. The helpers below fill flag and value with
// kind-specific numbers: descriptors and kilobytes for Resources, carried and counted for
// LineHeld, and 1 or 0 on HostAnswered and ServerReply.
Event E(double at, K kind, int terminal = 0, std::string token = "", std::string detail = "", int flag = 0,
        double value = 0) {
  // Fields the parameters do not cover, such as id and until, keep their defaults; the Central and
  // excuse helpers set them afterwards on the returned copy.
  Event e;
  e.at = at;
  e.party = "rovan-test";
  e.kind = kind;
  e.terminal = terminal;
  e.token = std::move(token);
  // Every event gets the same default code; TimeQuery overrides it, because the time-query code is
  // what lets a disk-fault excuse cover a lost request.
  e.code = "KT  ";
  e.detail = std::move(detail);
  e.flag = flag;
  // For Exited events the cases put here the seconds since CloseAsked: 0.4 for a close asked at 1
  // and ended at 1.4, 10 for the hang that breaks invariant 4 against closeLimit 2, and -1 when no
  // close was asked.
  e.value = value;
  return e;
}
// Ends the session at the given time. The default "drained" means outstanding work should have
// finished, so a request sent at 1 with no answer by End(40) is past answerLimit 20 and breaks
// invariant 1. The cases pass "closed" where work still in flight at the close is excused, as in
// the request sent at 1 and closed at 2.
Event End(double at, const char* how = "drained") { return E(at, K::SessionEnd, 0, "", how); }
// Excuses one terminal from one until until, with the detail "line out". A request lost on
// terminal 3 during 1.5 to 4 breaks nothing. A message posted at 1 and lost while terminal 3 was
// excused from 0 to 30 also breaks nothing. Terminal 0 is passed for damaged bytes that the host
// received with an empty token.
Event Excuse(double from, double until, int terminal) {
  Event e = E(from, K::Excuse, terminal, "", "line out");
  e.until = until;
  return e;
}
// A session-wide excuse (terminal 0) marked by kDiskFaults. The cases show it covers only time
// queries: a TimeQuery lost inside it passes. An ordinary request lost in the same span still
// breaks invariant 1.
Event DiskFaults(double from, double until) {
  Event e = E(from, K::Excuse, 0, "", kDiskFaults);
  e.until = until;
  return e;
}
// A RequestSent with no token whose code is kTimeQueryCode rather than the default. Only this code
// lets DiskFaults or GatewayDown excuse its loss; with neither excuse the same query breaks
// invariant 1.
Event TimeQuery(double at, int terminal) {
  Event e = E(at, K::RequestSent, terminal);
  e.code = kTimeQueryCode;
  return e;
}
// A download excuse lasting 20 seconds from at. In its case the line returns at 1 and is polled at
// 9, which is 8 seconds later and past resumeLimit 6, yet nothing is broken because the download
// was asked for at 2.
Event Download(double at) {
  Event e = E(at, K::Excuse, 0, "", kDownloadExcuse);
  e.until = at + 20;
  return e;
}
// One resource sample. The descriptor count travels in flag and the resident kilobytes in value,
// so Flat can compare early and late descriptor counts against fdGrowth.
Event Resources(double at, double kb, int fds) { return E(at, K::Resources, 0, "", "", fds, kb); }
// A watchdog ping with no terminal and a fixed value of 4. The cases break invariant 4 when pings
// stop: pings at 1, 3 and 9.5 leave a gap of 6.5, and pings at 1 and 3 before a close at 12 leave
// a gap of 9. Pings at 1, 3, 5 and 7 before a close at 8 pass.
Event Ping(double at) { return E(at, K::WatchdogPing, 0, "", "", 0, 4); }
// A line held over the metrics endpoint, carrying what the line carried in flag and what the
// counters counted in value. Held(5, 0, 0) passes, while Held(5, 380, 0) counts 380 with nothing
// carried and breaks invariant 6.
Event Held(double at, double counted, int carried) { return E(at, K::LineHeld, 0, "", "COM1 on /metrics", carried, counted); }
// A request of T7 answered with the text every such answer has.
std::vector<Event> SameTextAnswer(double at, const char* token, bool shown) {
  // The sent, received and answered events sit 0.2 and 0.3 seconds apart on terminal 7, all with
  // the same answer text and flag 1. When shown, the terminal answer comes at +0.6 with an empty
  // token, so only the text ties the screen to a request. Two such answers are therefore told
  // apart by timing alone.
  std::vector<Event> h = {E(at, K::RequestSent, 7, token), E(at + 0.2, K::HostReceived, 7, token),
                          E(at + 0.3, K::HostAnswered, 7, token, "OK SAME", 1)};
  // With shown false the answer is never displayed. The case that joins a shown Q1 with an unshown
  // Q2 expects invariant 2, because Q1's screen must not be counted a second time for Q2.
  if (shown) h.push_back(E(at + 0.6, K::TerminalAnswer, 7, "", "OK SAME"));
  return h;
}
// Behind the MQTT gateway: the central host's view, by the gateway's id.
Event Central(double at, K kind, int terminal, const char* token, const char* id, std::string detail = "") {
  // Records the central host's side of a request behind the gateway. id is the gateway's id, and
  // each sending gets its own: a-1 for the first sending of Q1 and a-2 for the second.
  // GatewayError events use it to name the request the gateway refused. For MessagePosted the
  // cases pass an empty id and put the text in detail.
  Event e = E(at, kind, terminal, token, std::move(detail));
  e.id = id;
  return e;
}
// A session-wide excuse marked by kGatewayDown. A request or time query sent inside it may reach
// nobody, as when a request is sent at 1 while the gateway is down from 0.5 to 3. A terminal that
// is told of failures must still get the failure text, as at 21.1.
Event GatewayDown(double from, double until) {
  Event e = E(from, K::Excuse, 0, "", kGatewayDown);
  e.until = until;
  return e;
}
// Concatenates the parts in the order given without sorting by time. Each caller already passes
// its parts in time order, with End last.
std::vector<Event> Joined(std::vector<std::vector<Event>> parts) {
  std::vector<Event> h;
  for (auto& part : parts) h.insert(h.end(), part.begin(), part.end());
  return h;
}

// One history and the exact set of invariants Judge must name for it. An empty set means no
// violation at all. The two flags start at the same defaults as Rules and are copied into a fresh
// Rules for each case.
struct Case {
  const char* name;
  std::vector<Event> history;
  // Compared as a set, so several violations of one invariant count once and their order does not
  // matter.
  std::set<int> broken;  // invariants the oracle must name
  bool failureText = true;
  bool centralHost = false;
};

// Twelve one-second samples at a steady 50000 kb. The first six report 20 descriptors and the last
// six report fdsLate, followed by End(12). With fdGrowth 4, Flat(21) grows by 1 and passes, while
// Flat(40) grows by 20 and breaks invariant 5.
std::vector<Event> Flat(int fdsLate) {
  std::vector<Event> h;
  // The sample index doubles as its time, so the switch to fdsLate happens at 6 seconds.
  for (int i = 0; i < 12; ++i) h.push_back(Resources(i, 50000, i < 6 ? 20 : fdsLate));
  h.push_back(End(12));
  return h;
}

// Runs every case through Judge and requires the named invariants to equal the expected set, which
// checks both missed and spurious violations.
TEST(Oracle, NamesEveryInvariantAHistoryBreaks) {
  // Trailing members fill the Case fields in order. A lone false after the set turns off
  // failureText, for a terminal that is never told a request failed. The pair true, true keeps
  // failureText and turns on centralHost for the cases behind the gateway.
  const Case cases[] = {
      {"request answered and shown", {E(1, K::RequestSent, 3, "Q1"), E(1.2, K::HostReceived, 3, "Q1"),
                                      E(1.3, K::HostAnswered, 3, "Q1", "A Q1", 1), E(1.6, K::TerminalAnswer, 3, "Q1", "A Q1"),
                                      End(40)}, {}},
      {"lost request", {E(1, K::RequestSent, 3, "Q1"), End(40)}, {1}},
      {"lost request while the line was out", {E(1, K::RequestSent, 3, "Q1"), Excuse(1.5, 4, 3), End(40)}, {}},
      {"a time query lost while request files fail", {DiskFaults(0.5, 4), TimeQuery(1, 3), End(40)}, {}},
      {"a time query lost otherwise", {TimeQuery(1, 3), End(40)}, {1}},
      {"an open table lost while request files fail", {DiskFaults(0.5, 4), E(1, K::RequestSent, 3, "Q1"),
                                                       End(40)}, {1}},
      {"request in flight when closed", {E(1, K::RequestSent, 3, "Q1"), End(2, "closed")}, {}},
      {"request booked twice", {E(1, K::RequestSent, 3, "Q1"), E(1.2, K::HostReceived, 3, "Q1"),
                                E(5, K::HostReceived, 3, "Q1"), E(5.1, K::HostWithheld, 3, "Q1"),
                                E(25, K::TerminalBusy, 3), End(40)}, {1}},
      {"told it failed, sent again and booked", {E(1, K::RequestSent, 3, "Q1"), E(1.2, K::HostReceived, 3, "Q1"),
                                                E(1.3, K::HostWithheld, 3, "Q1"), E(21.3, K::TerminalBusy, 3),
                                                E(22, K::RequestSent, 3, "Q1"), E(22.1, K::HostReceived, 3, "Q1"),
                                                E(22.2, K::HostAnswered, 3, "Q1", "A Q1", 1),
                                                E(22.5, K::TerminalAnswer, 3, "Q1", "A Q1"), End(60)}, {}},
      {"a request nobody sent", {E(1, K::HostReceived, 3, "Q9"), End(40)}, {1}},
      {"a request made of damaged bytes", {Excuse(1, 2.5, 0), E(2, K::HostReceived, 0, ""), End(40)}, {}},
      {"an empty answer to the first request of a burst", {E(1, K::RequestSent, 3, "Q1"), E(1, K::RequestSent, 3, "Q2"),
                                                            E(1.2, K::HostReceived, 3, "Q1"), E(1.3, K::HostAnswered, 3, "Q1", "", 1),
                                                            E(1.5, K::TerminalAnswer, 3, "", ""), E(1.6, K::HostReceived, 3, "Q2"),
                                                            E(1.7, K::HostAnswered, 3, "Q2", "A Q2", 1),
                                                            E(2, K::TerminalAnswer, 3, "Q2", "A Q2"), End(40)}, {}},
      {"the end of a reply heard as the terminal came back on", {E(1, K::RequestSent, 3, "Q1"), E(1, K::RequestSent, 3, "Q2"),
                                                                  E(1.2, K::HostReceived, 3, "Q1"), Excuse(1.3, 5, 3),
                                                                  E(1.4, K::HostAnswered, 3, "Q1", "A Q1", 1),
                                                                  E(2.5, K::TerminalAnswer, 3, "", ""), E(2.6, K::HostReceived, 3, "Q2"),
                                                                  E(2.7, K::HostAnswered, 3, "Q2", "A Q2", 1),
                                                                  E(3, K::TerminalAnswer, 3, "Q2", "A Q2"), End(40)}, {}},
      {"an empty screen heard as the line came back, long after an answer of the header alone was shown",
       {E(1, K::RequestSent, 3, "Q1"), E(1.2, K::HostReceived, 3, "Q1"), E(1.3, K::HostAnswered, 3, "Q1", "", 1),
        E(1.5, K::TerminalAnswer, 3, "", ""), E(20, K::RequestSent, 3, "Q2"), Excuse(25, 30, 3),
        E(26, K::HostReceived, 3, "Q2"), E(26.1, K::HostAnswered, 3, "Q2", "A Q2", 1),
        E(26.5, K::TerminalAnswer, 3, "", ""), End(60)}, {}},
      {"an answer of the header alone shown twice", {E(1, K::RequestSent, 3, "Q1"), E(1.2, K::HostReceived, 3, "Q1"),
                                                     E(1.3, K::HostAnswered, 3, "Q1", "", 1),
                                                     E(1.5, K::TerminalAnswer, 3, "", ""),
                                                     E(3, K::TerminalAnswer, 3, "", ""), End(40)}, {2}},
      {"an empty screen nobody wrote", {E(1, K::RequestSent, 3, "Q1"), E(1.2, K::HostReceived, 3, "Q1"),
                                        E(1.4, K::HostAnswered, 3, "Q1", "A Q1", 1), E(1.6, K::TerminalAnswer, 3, "Q1", "A Q1"),
                                        E(2.5, K::TerminalAnswer, 3, "", ""), End(40)}, {2}},
      {"misrouted answer", {E(1, K::RequestSent, 3, "Q1"), E(1.2, K::HostReceived, 3, "Q1"),
                            E(1.3, K::HostAnswered, 3, "Q1", "A Q1", 1), E(1.6, K::TerminalAnswer, 4, "Q1", "A Q1"),
                            End(40)}, {2}},
      {"answer changed on the way", {E(1, K::RequestSent, 3, "Q1"), E(1.2, K::HostReceived, 3, "Q1"),
                                     E(1.3, K::HostAnswered, 3, "Q1", "A Q1 table 12", 1),
                                     E(1.6, K::TerminalAnswer, 3, "Q1", "A Q1 table 15"), End(40)}, {2}},
      {"answer heard in part while the terminal was off", {E(1, K::RequestSent, 3, "Q1"), E(1.2, K::HostReceived, 3, "Q1"),
                                     E(1.3, K::HostAnswered, 3, "Q1", "A Q1|L1 Q1", 1), Excuse(1.4, 5, 3),
                                     E(6, K::TerminalAnswer, 3, "Q1", "A Q1|B Q0"), End(40)}, {}},
      {"answer shown twice", {E(1, K::RequestSent, 3, "Q1"), E(1.2, K::HostReceived, 3, "Q1"),
                              E(1.3, K::HostAnswered, 3, "Q1", "A Q1", 1), E(1.6, K::TerminalAnswer, 3, "Q1", "A Q1"),
                              E(2.6, K::TerminalAnswer, 3, "", "A Q1"), End(40)}, {2}},
      {"answer never shown", {E(1, K::RequestSent, 3, "Q1"), E(1.2, K::HostReceived, 3, "Q1"),
                              E(1.3, K::HostAnswered, 3, "Q1", "A Q1", 1), End(40)}, {2}},
      {"another request's answer shown", {E(1, K::RequestSent, 3, "Q1"), E(1.2, K::HostReceived, 3, "Q1"),
                                          E(1.3, K::HostAnswered, 3, "Q1", "A Q1", 1), E(1.5, K::TerminalAnswer, 3, "Q1", "A Q1"),
                                          E(3, K::RequestSent, 3, "Q2"), E(3.2, K::HostReceived, 3, "Q1"),
                                          E(3.6, K::TerminalAnswer, 3, "Q1", "A Q1"), End(40)}, {1, 2}},
      {"told it failed though answered in time", {E(1, K::RequestSent, 3, "Q1"), E(1.2, K::HostReceived, 3, "Q1"),
                                                   E(5, K::HostAnswered, 3, "Q1", "A Q1", 1), E(21, K::TerminalBusy, 3),
                                                   End(40)}, {1, 2}},
      {"a repeat fails at the close after the first was answered",
       {E(1, K::RequestSent, 3, "Q1"), E(1.2, K::HostReceived, 3, "Q1"), E(1.3, K::HostAnswered, 3, "Q1", "A Q1", 1),
        E(1.4, K::TerminalAnswer, 3, "Q1", "A Q1"), E(1.5, K::RequestSent, 3, "Q1"), E(1.9, K::TerminalBusy, 3),
        End(2, "closed")}, {}},
      {"host gave up and the terminal was told", {E(1, K::RequestSent, 3, "Q1"), E(1.2, K::HostReceived, 3, "Q1"),
                                                  E(1.3, K::HostWithheld, 3, "Q1"), E(21.2, K::TerminalBusy, 3), End(40)}, {}},
      {"host gave up and the terminal heard nothing", {E(1, K::RequestSent, 3, "Q1"), E(1.2, K::HostReceived, 3, "Q1"),
                                                       E(1.3, K::HostWithheld, 3, "Q1"), End(40)}, {1}},
      {"a station's terminal is never told", {E(1, K::RequestSent, 3, "Q1"), E(1.2, K::HostReceived, 3, "Q1"),
                                              E(1.3, K::HostWithheld, 3, "Q1"), End(40)}, {}, false},
      {"a late answer for another request is shown", {E(1, K::RequestSent, 3, "Q1"), E(1.2, K::HostReceived, 3, "Q1"),
                                                      E(1.3, K::HostWithheld, 3, "Q1"), E(21.2, K::TerminalBusy, 3),
                                                      E(23, K::HostAnswered, 3, "Q1", "A Q1", 0),
                                                      E(23.4, K::TerminalAnswer, 3, "Q1", "A Q1"), End(40)}, {1}},
      {"message delivered", {E(1, K::MessagePosted, 3, "M1", "200|hello"), E(2, K::MessageReceived, 3, "M1", "200|hello"),
                             End(40)}, {}},
      {"message to the wrong terminal", {E(1, K::MessagePosted, 3, "M1", "200|hello"),
                                         E(2, K::MessageReceived, 4, "M1", "200|hello"), End(40)}, {3}},
      {"message with another's text", {E(1, K::MessagePosted, 3, "M1", "200|seven"), E(1.1, K::MessagePosted, 4, "M2", "200|eight"),
                                       E(2, K::MessageReceived, 3, "M2", "200|eight"),
                                       E(2.1, K::MessageReceived, 4, "M2", "200|eight"), End(40)}, {3}},
      {"message lost", {E(1, K::MessagePosted, 3, "M1", "200|hello"), End(40)}, {3}},
      {"message late while the host held a request", {E(0.9, K::RequestSent, 4, "Q1"), E(1, K::HostReceived, 4, "Q1"),
                                                        E(1.1, K::HostWithheld, 4, "Q1"), E(2, K::MessagePosted, 3, "M1", "200|hi"),
                                                        E(21.2, K::TerminalBusy, 4), E(28, K::MessageReceived, 3, "M1", "200|hi"),
                                                        End(40)}, {}},
      {"message lost after the host's hold", {E(0.9, K::RequestSent, 4, "Q1"), E(1, K::HostReceived, 4, "Q1"),
                                              E(1.5, K::HostAnswered, 4, "Q1", "A Q1", 1), E(1.8, K::TerminalAnswer, 4, "Q1", "A Q1"),
                                              E(2, K::MessagePosted, 3, "M1", "200|hi"), End(40)}, {3}},
      {"an answer on its way when the host held another line's request, closed within the hold",
       {E(1, K::RequestSent, 6, "Q1"), E(1.01, K::HostReceived, 6, "Q1"), E(1.04, K::HostAnswered, 6, "Q1", "A Q1", 1),
        E(1.05, K::RequestSent, 1, "Q2"), E(1.05, K::HostReceived, 1, "Q2"), E(1.05, K::HostWithheld, 1, "Q2"),
        End(15, "closed")}, {}},
      {"an answer lost after the host's hold of another line's request",
       {E(1, K::RequestSent, 6, "Q1"), E(1.01, K::HostReceived, 6, "Q1"), E(1.04, K::HostAnswered, 6, "Q1", "A Q1", 1),
        E(1.05, K::RequestSent, 1, "Q2"), E(1.05, K::HostReceived, 1, "Q2"), E(3, K::HostAnswered, 1, "Q2", "A Q2", 1),
        E(3.3, K::TerminalAnswer, 1, "Q2", "A Q2"), End(20, "closed")}, {2}},
      {"message lost while the terminal was off", {E(1, K::MessagePosted, 3, "M1", "200|hello"), Excuse(0, 30, 3), End(40)}, {}},
      {"close in time", {E(1, K::CloseAsked, 0, "", "sigterm"), E(1.4, K::Exited, 0, "", "exit 0", 0, 0.4), End(2)}, {}},
      {"close hangs", {E(1, K::CloseAsked, 0, "", "wm-close"), E(11, K::Exited, 0, "", "exit 0", 0, 10), End(11)}, {4}},
      {"close crashes", {E(1, K::CloseAsked, 0, "", "wm-close"), E(1.1, K::Exited, 0, "", "signal 11", 0, 0.1), End(2)}, {4}},
      {"ended unasked", {E(1, K::Exited, 0, "", "signal 6", 0, -1), End(2)}, {4}},
      {"sanitizer report", {E(1, K::Sanitizer, 0, "", "heap-use-after-free"), End(2)}, {4}},
      {"line polled again in time", {E(1, K::LineBack, 0, "", "COM1"), E(3, K::Polled, 0, "", "COM1"), End(20)}, {}},
      {"line never polled again", {E(1, K::LineBack, 0, "", "COM1"), End(20)}, {4}},
      {"line polled after a download asked for on its return", {E(1, K::LineBack, 0, "", "COM3"), Download(2),
                                                                  E(9, K::Polled, 0, "", "COM3"), End(20)}, {}},
      {"line polled too late", {E(1, K::LineBack, 0, "", "COM1"), E(9, K::Polled, 0, "", "COM1"), End(20)}, {4}},
      {"line polled late after a hold or a download began before its poll",
       {E(1, K::LineBack, 0, "", "COM2"), E(2, K::Excuse, 0, "", kResumeUntimed), E(28, K::Polled, 0, "", "COM2"), End(40)},
       {}},
      {"poll in a download", {E(1, K::DownloadStarted), E(2, K::PollInDownload, 0, "", "poll T7"), E(3, K::DownloadEnded), End(5)}, {4}},
      {"nothing posted after the close echo", {E(1, K::CloseAsked, 0, "", "wm-close"), E(1.02, K::CloseEchoed),
                                                E(1.3, K::Exited, 0, "", "exit 0", 0, 0.3), End(2, "closed")}, {}},
      {"a request handed over after the close echo", {E(1, K::CloseAsked, 0, "", "wm-close"), E(1.02, K::CloseEchoed),
                                                      E(1.03, K::HostNotice, 0, "", "1280 0 1"),
                                                      E(1.3, K::Exited, 0, "", "exit 0", 0, 0.3), End(2, "closed")}, {4}},
      {"a close posted while a request was held, nothing after it",
       {E(1, K::RequestSent, 7, "Q1"), E(1.2, K::HostReceived, 7, "Q1"), E(2, K::RequestSent, 7, "Q2"),
        E(4, K::CloseAsked, 0, "", "wm-close"), E(4, K::CloseHeld), E(4.3, K::Exited, 0, "", "exit 0", 0, 0.3),
        End(5, "closed")}, {}, false},
      {"a request notice after a close posted while a request was held (the close released the next one)",
       {E(1, K::RequestSent, 7, "Q1"), E(1.2, K::HostReceived, 7, "Q1"), E(2, K::RequestSent, 7, "Q2"),
        E(4, K::CloseAsked, 0, "", "wm-close"), E(4, K::CloseHeld), E(4.02, K::HostNotice, 0, "", "1280 1 1"),
        E(4.3, K::Exited, 0, "", "exit 0", 0, 0.3), End(5, "closed")}, {4}, false},
      {"a request file written after a close posted while a request was held",
       {E(1, K::RequestSent, 7, "Q1"), E(1.2, K::HostReceived, 7, "Q1"), E(2, K::RequestSent, 7, "Q2"),
        E(4, K::CloseAsked, 0, "", "wm-close"), E(4, K::CloseHeld),
        E(4.05, K::HostNotice, 0, "", "request file T1.txt written (81 96 1.5)"),
        E(4.3, K::Exited, 0, "", "exit 0", 0, 0.3), End(5, "closed")}, {4}, false},
      {"a request file whose rename stalled, written after the close echo",
       {E(1, K::RequestSent, 3, "Q1"), E(1.5, K::CloseAsked, 0, "", "wm-close"), E(1.52, K::CloseEchoed),
        E(3.6, K::HostNotice, 0, "", "request file T1.Txt written (77 64 3.5)"),
        E(3.7, K::Exited, 0, "", "exit 0", 0, 2.2), End(4, "closed")}, {4}},
      {"a late second notice for an unchanged reply file, ignored",
       {E(1, K::RequestSent, 7, "Q1"), E(1.2, K::HostReceived, 7, "Q1"), E(1.3, K::HostAnswered, 7, "Q1", "OK Q1", 1),
        E(1.6, K::TerminalAnswer, 7, "Q1", "OK Q1"), E(1.8, K::RequestSent, 7, "Q2"), E(2.1, K::HostReceived, 7, "Q2"),
        E(5.5, K::HostAnswered, 7, "Q2", "OK Q2", 1), E(5.8, K::TerminalAnswer, 7, "Q2", "OK Q2"), End(40)}, {}, false},
      {"a late second notice for an unchanged reply file answers the next request of the same header",
       {E(1, K::RequestSent, 7, "Q1"), E(1.2, K::HostReceived, 7, "Q1"), E(1.3, K::HostAnswered, 7, "Q1", "OK Q1", 1),
        E(1.6, K::TerminalAnswer, 7, "Q1", "OK Q1"), E(1.8, K::RequestSent, 7, "Q2"), E(2.1, K::HostReceived, 7, "Q2"),
        E(2.6, K::TerminalAnswer, 7, "Q1", "OK Q1"), E(5.5, K::HostAnswered, 7, "Q2", "OK Q2", 1), End(40)}, {2}, false},
      {"a late second notice answers the next request with an equal text",
       Joined({SameTextAnswer(1, "Q1", true), {E(1.8, K::RequestSent, 7, "Q2"), E(2.1, K::HostReceived, 7, "Q2"),
                                               E(2.6, K::TerminalAnswer, 7, "", "OK SAME"),
                                               E(5.5, K::HostAnswered, 7, "Q2", "OK SAME", 1),
                                               E(5.8, K::TerminalAnswer, 7, "", "OK SAME"), End(40)}}), {2}, false},
      {"equal answers to two requests, both shown", Joined({SameTextAnswer(1, "Q1", true), SameTextAnswer(3, "Q2", true), {End(40)}}), {}},
      {"equal answers to two requests, the second taken for the first",
       Joined({SameTextAnswer(1, "Q1", true), SameTextAnswer(3, "Q2", false), {End(40)}}), {2}},
      {"watchdog pinged throughout", {Ping(1), Ping(3), Ping(5), Ping(7), E(8, K::CloseAsked, 0, "", "wm-close"),
                                      E(8.2, K::Exited, 0, "", "exit 0", 0, 0.2), End(9)}, {}},
      {"watchdog pings stop while a warning waits", {Ping(1), Ping(3), Ping(9.5), End(10)}, {4}},
      {"watchdog pings stop before the close", {Ping(1), Ping(3), E(12, K::CloseAsked, 0, "", "wm-close"),
                                                E(12.2, K::Exited, 0, "", "exit 0", 0, 0.2), End(13)}, {4}},
      {"a held line counted nothing", {Held(5, 0, 0), End(20)}, {}},
      {"a held line counted as sending", {Held(5, 380, 0), End(20)}, {6}},
      {"a scrape answered beside a held request", {E(3, K::ServerReply, 0, "", "good scrape of /metrics answered", 1), End(20)}, {}},
      {"a scrape failed beside a held request", {E(3, K::ServerReply, 0, "", "good scrape of /metrics NOT answered", 0), End(20)}, {4}},
      {"resources flat", Flat(21), {}},
      {"descriptors leak", Flat(40), {5}},
      {"descriptors held by the runner's clients to the end", [] {
         // Flat(28) grows by 8, past fdGrowth 4. The case expects no violation only because of the
         // two replies inserted below, which report descriptors still held by the runner's clients
         // on 3 and 2 connections.
         auto h = Flat(28);
         // Inserting before end() - 1 keeps the SessionEnd last. Both replies are timed 11.5,
         // after the last sample at 11 and before the end at 12.
         h.insert(h.end() - 1, E(11.5, K::ServerReply, 0, "", "held half a request on 3 connections", 1));
         // end() is taken afresh here, so the first insertion, which may have reallocated the
         // vector, leaves this position valid.
         h.insert(h.end() - 1, E(11.5, K::ServerReply, 0, "", "streamed 900 exchanges on 2 connections", 1));
         return h;
       }(), {}},
      // Behind the MQTT gateway (rovan tells a failure, dorvik's terminal hears nothing).
      {"mqtt: answered and shown", {E(1, K::RequestSent, 3, "Q1"), Central(1.2, K::HostReceived, 3, "Q1", "a-1"),
                                    Central(1.3, K::HostAnswered, 3, "Q1", "a-1", "OK Q1 #1"),
                                    E(1.6, K::TerminalAnswer, 3, "Q1", "OK Q1 #1"), End(40)}, {}, true, true},
      {"mqtt: expired and told it failed", {E(1, K::RequestSent, 3, "Q1"), Central(1.2, K::HostReceived, 3, "Q1", "a-1"),
                                            Central(19.2, K::HostExpired, 3, "Q1", "a-1", "deadline"),
                                            E(21.1, K::TerminalBusy, 3), End(40)}, {}, true, true},
      {"mqtt: never received while the gateway was down, told it failed",
       {GatewayDown(0.5, 3), E(1, K::RequestSent, 3, "Q1"), E(21.1, K::TerminalBusy, 3), End(40)}, {}, true, true},
      {"mqtt: an answer shown after the central host was told it expired",
       {E(1, K::RequestSent, 3, "Q1"), Central(1.2, K::HostReceived, 3, "Q1", "a-1"),
        Central(15, K::HostAnswered, 3, "Q1", "a-1", "OK Q1 #1"), Central(19.2, K::HostExpired, 3, "Q1", "a-1", "deadline"),
        E(19.5, K::TerminalAnswer, 3, "Q1", "OK Q1 #1"), End(40)}, {7}, true, true},
      {"mqtt: a login's verdict shown after it expired", {E(1, K::RequestSent, 3, "Q1"), Central(1.2, K::HostReceived, 3, "Q1", "a-1"),
                                                          Central(1.3, K::HostAnswered, 3, "Q1", "a-1", "login 1 Q1"),
                                                          Central(1.4, K::HostExpired, 3, "Q1", "a-1", "not-waiting"),
                                                          E(1.6, K::TerminalAnswer, 3, "Q1", "login 1 Q1"), End(40)}, {7}, true, true},
      {"mqtt: told it failed though the central host had it and it never expired",
       {E(1, K::RequestSent, 3, "Q1"), Central(1.2, K::HostReceived, 3, "Q1", "a-1"),
        Central(1.3, K::HostAnswered, 3, "Q1", "a-1", "OK Q1 #1"), E(21.1, K::TerminalBusy, 3), End(40)}, {7}, true, true},
      {"mqtt: an answer published twice reaches the terminal twice",
       {E(1, K::RequestSent, 3, "Q1"), Central(1.2, K::HostReceived, 3, "Q1", "a-1"),
        Central(1.3, K::HostAnswered, 3, "Q1", "a-1", "OK Q1 #1"), E(1.6, K::TerminalAnswer, 3, "Q1", "OK Q1 #1"),
        Central(2.3, K::HostAnswered, 3, "Q1", "a-1", "OK Q1 #1"), Central(2.4, K::GatewayError, 0, "", "a-1", "twice: answered already"),
        E(2.6, K::TerminalAnswer, 3, "Q1", "OK Q1 #1"), End(40)}, {2, 7}, true, true},
      {"mqtt: a request sent again, each sending answered once",
       {E(1, K::RequestSent, 3, "Q1"), Central(1.2, K::HostReceived, 3, "Q1", "a-1"),
        Central(1.3, K::HostAnswered, 3, "Q1", "a-1", "OK Q1 #1"), E(1.6, K::TerminalAnswer, 3, "Q1", "OK Q1 #1"),
        E(2, K::RequestSent, 3, "Q1"), Central(2.2, K::HostReceived, 3, "Q1", "a-2"),
        Central(2.3, K::HostAnswered, 3, "Q1", "a-2", "OK Q1 #2"), E(2.6, K::TerminalAnswer, 3, "Q1", "OK Q1 #2"), End(40)},
       {}, true, true},
      {"mqtt: a repeat of the request answered by rovan with its last answer",
       {E(1, K::RequestSent, 3, "Q1"), Central(1.2, K::HostReceived, 3, "Q1", "a-1"),
        Central(1.3, K::HostAnswered, 3, "Q1", "a-1", "OK Q1 #1"), E(1.6, K::TerminalAnswer, 3, "Q1", "OK Q1 #1"),
        E(2, K::RequestSent, 3, "Q1"), E(2.1, K::TerminalAnswer, 3, "Q1", "OK Q1 #1"), End(40)}, {}, true, true},
      {"mqtt: neither an answer nor the busy text", {E(1, K::RequestSent, 3, "Q1"), Central(1.2, K::HostReceived, 3, "Q1", "a-1"),
                                                     Central(19.2, K::HostExpired, 3, "Q1", "a-1", "deadline"), End(40)},
       {7}, true, true},
      {"mqtt: dorvik's terminal hears nothing of an expired request",
       {E(1, K::RequestSent, 7, "Q1"), Central(1.2, K::HostReceived, 7, "Q1", "a-1"),
        Central(14.2, K::HostExpired, 7, "Q1", "a-1", "deadline"), End(40)}, {}, false, true},
      {"mqtt: dorvik's terminal hears nothing of a request the central host had and that never expired",
       {E(1, K::RequestSent, 7, "Q1"), Central(1.2, K::HostReceived, 7, "Q1", "a-1"),
        Central(1.3, K::HostAnswered, 7, "Q1", "a-1", "OK Q1 #1"), End(40)}, {7}, false, true},
      {"mqtt: dorvik's request sent while the gateway was down reaches nobody",
       {GatewayDown(0.5, 3), E(1, K::RequestSent, 7, "Q1"), End(60)}, {}, false, true},
      {"mqtt: a time query sent while the gateway was down reaches nobody",
       {GatewayDown(0.5, 3), TimeQuery(1, 3), End(40)}, {}, true, true},
      {"mqtt: a time query lost with the gateway up", {TimeQuery(1, 3), End(40)}, {1}, true, true},
      {"mqtt: dorvik's request lost with the gateway up", {E(1, K::RequestSent, 7, "Q1"), End(60)}, {1}, false, true},
      {"mqtt: the gateway refuses an answer to a request it took", {E(1, K::RequestSent, 3, "Q1"),
                                                                    Central(1.2, K::HostReceived, 3, "Q1", "a-1"),
                                                                    Central(1.3, K::HostAnswered, 3, "Q1", "a-1", "OK Q1 #1"),
                                                                    Central(1.4, K::GatewayError, 0, "", "a-1", "unknown: no request of this gateway has the id"),
                                                                    Central(19.2, K::HostExpired, 3, "Q1", "a-1", "deadline"),
                                                                    E(21.1, K::TerminalBusy, 3), End(40)}, {7}, true, true},
      {"mqtt: a burst of short messages each once and in order",
       {Central(1, K::MessagePosted, 3, "M1", "", "200|M1 a"), Central(1.01, K::MessagePosted, 3, "M2", "", "200|M2 b"),
        E(2, K::MessageReceived, 3, "M1", "200|M1 a"), E(3, K::MessageReceived, 3, "M2", "200|M2 b"), End(40)}, {}, true, true},
      {"mqtt: a burst of short messages out of order",
       {Central(1, K::MessagePosted, 3, "M1", "", "200|M1 a"), Central(1.01, K::MessagePosted, 3, "M2", "", "200|M2 b"),
        E(2, K::MessageReceived, 3, "M2", "200|M2 b"), E(3, K::MessageReceived, 3, "M1", "200|M1 a"), End(40)}, {3}, true, true},
      {"mqtt: the gateway reports the central host's deliberately bad answers",
       {E(1, K::Fault, 0, "", std::string(kBadAnswersNote) + "2 on a/answer"), Central(1.1, K::GatewayError, 0, "", "", "no JSON"),
        Central(1.2, K::GatewayError, 0, "", "chaos-bad-1", "unknown: no request of this gateway has the id"), End(40)},
       {}, true, true},
      {"mqtt: an error without an id when the central host sent no bad answer",
       {Central(1.1, K::GatewayError, 0, "", "", "no JSON"), End(40)}, {7}, true, true},
      {"mqtt: the gateway ends unasked", {E(3, K::GatewayExited, 0, "", "signal 6", 0, -1), End(40)}, {4}, true, true},
      {"mqtt: the gateway stops cleanly", {E(3, K::GatewayExited, 0, "", "exit 0", 0, 0.4), End(40)}, {}, true, true},
  };
  for (const auto& c : cases) {
    // Each failure is tagged with the case name, so a mismatch in the shared loop points to its
    // history.
    SCOPED_TRACE(c.name);
    // A fresh Rules per case keeps every limit at its default; only failureText and centralHost
    // vary between cases.
    Rules rules;
    rules.failureText = c.failureText;
    rules.centralHost = c.centralHost;
    std::set<int> named;
    std::string said;
    // Judge returns every violation it finds. The loop gathers their distinct invariant numbers
    // and also writes one line per violation, so a failing case prints what the oracle said.
    for (const auto& v : Judge(c.history, rules)) {
      named.insert(v.invariant);
      said += std::to_string(v.invariant) + ": " + v.what + "\n";
    }
    // EXPECT_EQ rather than ASSERT_EQ lets the loop go on after a mismatch, so one run reports
    // every case that disagrees.
    EXPECT_EQ(named, c.broken) << said;
  }
}

}  // namespace
}  // namespace chaos
