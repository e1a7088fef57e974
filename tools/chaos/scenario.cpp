#include "tools/chaos/scenario.h"

#include <algorithm>
#include <cstdio>

#include "tools/chaos/history.h"

namespace chaos {

const char* ProgramName(Program program) { return program == Program::Rovan ? "rovan" : "dorvik"; }

std::string Token(char letter, int number) {
  char text[16];
  std::snprintf(text, sizeof text, "%c%06d", letter, number % 1000000);
  return text;
}

namespace {

std::string Digits(int value, int width) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*d", width, value);
  return text;
}

// An order record of the first generation: table (7), dish (5), quantity (4),
// remark (12), unit (2), flag (1), time (3 bytes, each plus one).
std::string RovanOrderRecord(const std::string& token, int dish, int quantity) {
  return token + Digits(dish, 5) + Digits(quantity, 4) + std::string(12, ' ') + "01" + "0" +
         std::string{char(13), char(31), char(11)};
}

PlannedRequest RovanRequest(Rng& rng, int terminal, const std::string& token) {
  PlannedRequest r;
  r.terminal = terminal;
  r.token = token;
  switch (rng.Range(0, 10)) {
    case 0: r.type = 13; r.data = token + "0401"; break;                        // KT
    case 1: r.type = 26; r.data = token; break;                                 // ZDCX
    case 2: r.type = 16; r.data = token; break;                                 // CT
    case 3: r.type = 14; r.data = token + "0000012"; break;                     // HT
    case 4: r.type = 21; r.data = token + std::string(32, '7'); r.packetSize = 20; break;  // TC in two packets
    case 5:
    case 6: {  // DC: one record per packet
      r.type = 18;
      r.packetSize = 34;
      for (int i = rng.Range(1, 4); i > 0; --i) r.data += RovanOrderRecord(token, rng.Range(1, 3), rng.Range(1, 9));
      break;
    }
    case 7: r.type = 29; r.data = token + "   " + "0001" + "1234    "; break;   // DL
    case 8: r.type = 30; r.data = token + "0" + "newpass1"; break;               // XGMM
    case 9: r.type = 28; r.data = "005" + token + " hello"; break;               // DX from a terminal
    default: r.type = 5; r.token.clear(); break;                                // KJ: no data, no token
  }
  return r;
}

PlannedRequest DorvikRequest(Rng& rng, int terminal, const std::string& token) {
  PlannedRequest r;
  r.terminal = terminal;
  r.token = token;
  r.packetSize = 54;
  std::string table = token + "00000";  // a 12-byte field
  switch (rng.Range(0, 7)) {
    case 0: r.code = "KT  "; r.data = token + "0401"; break;
    case 1: r.code = "ZDCX"; r.data = table; break;
    case 2: r.code = "CT  "; r.data = table; break;
    case 3: r.code = "JZ  "; r.data = table; break;
    case 4: r.code = "HT  "; r.data = table + "000000000012"; break;
    case 5: r.code = "DL  "; r.data = token + "   " + "0001" + "1234    "; break;
    default: {  // DC: items of 66 bytes, several packets
      r.code = "DC  ";
      r.data = table;
      for (int i = rng.Range(1, 3); i > 0; --i) {
        std::string item = Digits(rng.Range(1, 3), 6) + "fen " + std::string(24, 'x') + Digits(rng.Range(1, 9), 6);
        item.resize(66, ' ');
        r.data += item;
      }
      break;
    }
  }
  return r;
}

int Pick(Rng& rng, const std::vector<int>& from) { return from[static_cast<size_t>(rng.Range(0, int(from.size()) - 1))]; }

}  // namespace

Episode PlanEpisode(Rng& rng, const Layout& layout, const Classes& classes, int& nextToken) {
  auto on = [&](const char* name) { return classes.count(name) != 0; };
  bool rovan = layout.program == Program::Rovan;
  Episode e;
  e.seconds = rng.Uniform(3, 10);
  // On a display the warning's session keeps the watchdog short: the host
  // answers at once and reads every file (see side.h).
  // Behind the MQTT gateway the central host is the one that turns slow.
  e.chaoticHost = (on("host") || on("mqtt")) && rng.Chance(0.5) && !layout.display;
  auto add = [&](Action a) { e.actions.push_back(std::move(a)); };
  auto request = [&](int terminal) {
    return rovan ? RovanRequest(rng, terminal, Token('Q', ++nextToken)) : DorvikRequest(rng, terminal, Token('Q', ++nextToken));
  };

  if (on("requests")) {
    for (int i = rng.Range(1, rovan ? 6 : 5); i > 0; --i) {
      Action a;
      a.at = rng.Uniform(0, e.seconds * 0.7);
      int terminal = Pick(rng, layout.terminals);
      PlannedRequest request = rovan ? RovanRequest(rng, terminal, Token('Q', ++nextToken))
                                     : DorvikRequest(rng, terminal, Token('Q', ++nextToken));
      a.requests.push_back(request);
      if (rng.Chance(0.1) && !request.token.empty()) a.requests.push_back(request);  // the waiter presses again
      add(a);
    }
    if (!rovan && rng.Chance(0.4)) {
      Action a;
      a.kind = ActionKind::Burst;
      a.at = rng.Uniform(0, e.seconds * 0.7);
      for (int i = rng.Range(2, 4); i > 0; --i) a.requests.push_back(DorvikRequest(rng, Pick(rng, layout.terminals), Token('Q', ++nextToken)));
      add(a);
    }
  }
  if (on("mqtt")) {
    // The gateway takes a request's answers until 2 s before the program's
    // own limit: an outage past that leaves requests to expire.
    double limit = rovan ? 20 : 15;
    auto asked = [&](double at) {
      Action a;
      a.at = at;
      a.requests.push_back(request(Pick(rng, layout.terminals)));
      return a;
    };
    // A request that awaits an answer with a token to carry.
    auto answered = [&](double at, int terminal = 0) {
      Action a = asked(at);
      PlannedRequest& r = a.requests.front();
      if (terminal != 0) r = request(terminal);
      while (r.token.empty() || r.type == 5 || r.type == 28 || r.type == 29 || r.code == "DX  " || r.code == "KJ  ") {
        r = request(r.terminal);
      }
      return a;
    };
    if (rng.Chance(0.25)) {
      // A service stop: mosquitto writes its persistence and keeps the sessions.
      Action a;
      a.kind = ActionKind::BrokerStop;
      a.at = rng.Uniform(0, e.seconds * 0.6);
      a.seconds = rng.Chance(0.25) ? limit + rng.Uniform(1, 5) : rng.Uniform(0.5, 5);
      add(asked(std::max(0.0, a.at - rng.Uniform(0, 1))));  // in flight as it stops
      add(asked(a.at + rng.Uniform(0.1, std::min(a.seconds, 6.0) * 0.9)));
      e.seconds = std::max(e.seconds, a.at + a.seconds + 4);
      add(a);
    }
    if (rng.Chance(0.25)) {
      Action a;
      a.kind = ActionKind::GatewayKill;
      a.at = rng.Uniform(0, e.seconds * 0.7);
      a.seconds = rng.Chance(0.15) ? limit + rng.Uniform(0, 3) : rng.Uniform(0.1, 3);
      if (rng.Chance(0.5)) {
        // Inside the hand-over: the answer file written, the decision, the note, the post.
        a.text = "after-answer";
        a.value = rng.Range(0, 50);
        add(answered(a.at + 0.02));
      } else {
        add(asked(std::max(0.0, a.at - rng.Uniform(0, 1))));
        add(asked(a.at + rng.Uniform(0, a.seconds + 1)));
      }
      e.seconds = std::max(e.seconds, a.at + a.seconds + 4);
      add(a);
    }
    if (rng.Chance(0.2)) {
      // The disk slows or refuses the gateway: the answer file's rename
      // stalls, or the outbox cannot sync its log, sometimes as an answer
      // comes just before the deadline.
      Action a;
      a.kind = ActionKind::GatewayDisk;
      a.at = rng.Uniform(0, e.seconds * 0.5);
      bool nearDeadline = rng.Chance(0.5);
      if (rng.Chance(0.6)) {
        std::string answer = rovan ? "*R?.Txt*" : "*R1.txt*";
        a.text = Cat("rename:", answer, ":stall=", rng.Range(1000, 4000), ":times=", rng.Range(1, 2));
      } else {
        a.text = "fsync:outbox.sqlite-wal:fail=ENOSPC";
      }
      a.requests = answered(a.at + 0.02).requests;
      if (!nearDeadline) {
        a.seconds = rng.Uniform(2, 5);
      } else if (a.text.rfind("rename", 0) == 0) {
        a.value = rng.Range(100, 1200);
        a.seconds = limit + 1;  // from the ask to past its deadline
      } else {
        // The request asked now, its answer just before the deadline, the
        // disk refusing only around that deadline.
        Action ask;
        ask.kind = ActionKind::GatewayDisk;
        ask.at = a.at;
        ask.requests = std::move(a.requests);
        ask.value = rng.Range(100, 1200);
        add(ask);
        a.requests.clear();
        double lead = rng.Uniform(1, 3);
        a.at += limit - 2 - lead;
        a.seconds = lead + rng.Uniform(1, 3);
      }
      e.seconds = std::max(e.seconds, a.at + a.seconds + 1);
      add(a);
    }
    if (rng.Chance(0.25)) {
      // Short messages back to back to one terminal: each once, in order.
      Action a;
      a.kind = ActionKind::MessageBurst;
      a.at = rng.Uniform(0, e.seconds * 0.6);
      a.terminal = Pick(rng, layout.terminals);
      a.value = rng.Range(2, 5);
      a.line = nextToken + 1;
      nextToken += a.value;
      add(answered(std::max(0.0, a.at - 0.5), a.terminal));  // the central host learns the terminal's topic
      add(a);
    }
    if (rng.Chance(0.2)) {
      Action a;
      a.kind = ActionKind::BadAnswers;
      a.at = rng.Uniform(0, e.seconds * 0.8);
      a.value = rng.Range(3, 12);
      add(a);
    }
  }
  if (on("same-text") && rng.Chance(0.5)) {
    // One terminal asks again and again: its answers all read alike.
    e.sameText = true;
    int terminal = Pick(rng, layout.terminals);
    double at = rng.Uniform(0, 1);
    for (int i = rng.Range(2, 4); i > 0; --i, at += rng.Uniform(0.8, 2.5)) {
      Action a;
      a.at = at;
      PlannedRequest r = request(terminal);
      while (r.token.empty() || r.type == 28 || r.type == 29 || r.type == 30 || r.code == "DL  ") r = request(terminal);
      a.requests.push_back(r);
      add(a);
    }
    e.seconds = std::max(e.seconds, at + 3);
  }
  if (on("link")) {
    for (int i = rng.Range(0, 3); i > 0; --i) {
      Action a;
      a.at = rng.Uniform(0, e.seconds);
      a.terminal = Pick(rng, layout.terminals);
      if (rovan) {
        a.kind = ActionKind::LinkFault;
        a.value = rng.Range(1, 3);               // which of its next replies
        a.text = std::vector<std::string>{"drop", "corrupt", "cut", "delay"}[size_t(rng.Range(0, 3))];
        a.seconds = rng.Uniform(0.05, 0.4);     // a delay
      } else {
        a.kind = ActionKind::Garbage;
        a.text = rng.Chance(0.5) ? "cut" : "noise";
      }
      add(a);
    }
    if (rng.Chance(0.3)) {
      Action a;
      a.kind = ActionKind::SwitchOff;
      a.at = rng.Uniform(0, e.seconds);
      a.terminal = Pick(rng, layout.terminals);
      a.seconds = rng.Uniform(0.5, 6);
      add(a);
    }
  }
  if (on("unplug") && rng.Chance(0.25)) {
    Action a;
    a.kind = ActionKind::Unplug;
    a.at = rng.Uniform(0, e.seconds);
    a.line = rng.Range(0, layout.lines - 1);
    a.seconds = rng.Uniform(0.5, 7);
    e.chaoticHost = false;  // a slow host would hold the link and hide the resume time
    e.seconds = std::max(e.seconds, a.at + a.seconds + 7);
    add(a);
  }
  if (on("messages")) {
    for (int i = rng.Range(0, 2); i > 0; --i) {
      Action a;
      a.kind = ActionKind::Message;
      a.at = rng.Uniform(0, e.seconds);
      a.terminal = Pick(rng, layout.terminals);
      a.text = Token('M', ++nextToken) + (rng.Chance(0.5) ? " table 12 ready" : " call the kitchen");
      add(a);
    }
  }
  if (on("disk") && rng.Chance(0.3)) {
    Action a;
    a.kind = ActionKind::Disk;
    a.at = rng.Uniform(0, e.seconds * 0.5);
    a.seconds = rng.Uniform(0.5, 4);
    std::string request = rovan ? "*T?.Txt*" : "*T1.txt*";
    std::string log = rovan ? "rovan.txt" : "*SYS*";
    const std::vector<std::string> rules = {
        "write:" + request + ":fail=ENOSPC", "rename:" + request + ":fail=EIO", "open:" + request + ":fail=EACCES",
        "rename:" + request + ":stall=400",  "fsync:" + request + ":fail=EIO",  "write:" + log + ":fail=ENOSPC",
        "write:" + request + ":stall=300",   "unlink:" + std::string(rovan ? "R?.Txt" : "R1.txt") + ":fail=EBUSY",
        // The line capture (switched on for this class) on a failing disk.
        "write:*.pcapng:fail=ENOSPC",        "write:*.pcapng:stall=300",       "open:*.pcapng:fail=EACCES"};
    a.text = rules[size_t(rng.Range(0, int(rules.size()) - 1))];
    if (rng.Chance(0.5)) a.text += ":times=" + std::to_string(rng.Range(1, 3));
    add(a);
  }
  if (rovan && on("disk") && (on("close") || on("close-wait")) && rng.Chance(0.06)) {
    // A request file's rename stalls and the close comes meanwhile: nothing
    // may appear under a request file's name after the close echo.
    Action stall;
    stall.kind = ActionKind::Disk;
    stall.at = rng.Uniform(0, e.seconds * 0.5);
    stall.seconds = 4;
    stall.text = "rename:*T?.Txt*:stall=2500:times=1";
    Action ask;
    ask.at = stall.at + 0.05;
    PlannedRequest r = request(Pick(rng, layout.terminals));
    while (r.token.empty() || r.type == 28) r = request(r.terminal);
    ask.requests.push_back(r);
    Action close;
    close.kind = ActionKind::CloseNow;
    close.at = stall.at + rng.Uniform(0.6, 2.0);
    close.text = "wm-close";
    add(stall);
    add(ask);
    add(close);
  }
  if (on("hold") && rng.Chance(0.25)) {
    Action a;
    a.kind = ActionKind::Hold;
    a.at = rng.Uniform(0, e.seconds * 0.5);
    a.line = rng.Range(0, layout.lines - 1);
    a.seconds = rng.Uniform(2, 6);
    e.seconds = std::max(e.seconds, a.at + a.seconds + 4);
    add(a);
  }
  if ((rovan && on("stream")) || on("slow-scrape")) {
    std::vector<std::string> kinds;
    if (rovan && on("stream")) kinds.push_back("stream");
    if (on("slow-scrape")) kinds.push_back("http-half");
    if (rng.Chance(0.25)) {
      Action a;
      a.kind = ActionKind::Clients;
      a.at = rng.Uniform(0, e.seconds * 0.5);
      a.text = kinds[size_t(rng.Range(0, int(kinds.size()) - 1))];
      a.terminal = Pick(rng, layout.terminals);
      add(a);
    }
  }
  if (on("watchdog") && layout.display && rng.Chance(0.5)) {
    Action a;
    a.kind = ActionKind::StationLost;
    a.at = rng.Uniform(0, e.seconds * 0.5);
    add(a);
  }
  if (rovan && (on("msgserver") || on("msgserver-flood")) && rng.Chance(0.4)) {
    std::vector<std::string> kinds = {"good", "bad-length", "partial", "idle"};
    if (on("msgserver-flood")) {
      kinds.push_back("flood-256");
      kinds.push_back("flood-half");
    }
    if (!on("msgserver")) kinds = {"flood-256", "flood-half"};
    Action a;
    a.kind = ActionKind::Clients;
    a.at = rng.Uniform(0, e.seconds);
    a.text = kinds[size_t(rng.Range(0, int(kinds.size()) - 1))];
    a.terminal = Pick(rng, layout.terminals);
    add(a);
  }
  if (on("download") && rng.Chance(0.15)) {
    Action a;
    a.kind = ActionKind::Download;
    a.at = rng.Uniform(0, e.seconds * 0.5);
    e.seconds = std::max(e.seconds, a.at + 12);
    add(a);
  }
  if (!rovan && on("host") && e.chaoticHost && rng.Chance(0.5)) {
    // A terminal asks again with the same header soon after: a late second
    // notice for the unchanged reply file then finds the new request waiting.
    int terminal = Pick(rng, layout.terminals);
    PlannedRequest first = request(terminal);
    PlannedRequest again = request(terminal);
    while (again.code != first.code) again = request(terminal);
    Action a;
    a.at = rng.Uniform(0, e.seconds * 0.5);
    a.requests.push_back(first);
    add(a);
    a.at += rng.Uniform(0.3, 1.2);
    a.requests = {again};
    add(a);
  }
  if (!rovan && on("close-wait") && on("watchdog") && layout.display && rng.Chance(0.15)) {
    // The warning is up while the host holds a request and another waits in
    // the outbox; the host's close then may release neither.
    Action a;
    a.kind = ActionKind::CloseInWait;
    a.at = rng.Uniform(0, e.seconds * 0.3);
    a.terminal = Pick(rng, layout.terminals);
    a.seconds = rng.Uniform(2, 8);
    for (int i = 0; i < 2; ++i) {
      PlannedRequest next = request(a.terminal);
      while (next.token.empty()) next = request(a.terminal);
      a.requests.push_back(next);
    }
    Action lost;
    lost.kind = ActionKind::StationLost;
    lost.at = a.at + rng.Uniform(0.8, 1.6);
    e.seconds = std::max(e.seconds, lost.at + a.seconds + 2);
    add(a);
    add(lost);
  }
  if (on("close-wait") && rng.Chance(0.1) && !layout.display) {
    // The host does not read the first request's file and closes while the
    // program waits for it; the terminal's next request is behind it.
    Action a;
    a.kind = ActionKind::CloseInWait;
    a.at = rng.Uniform(0, e.seconds * 0.5);
    a.terminal = Pick(rng, layout.terminals);
    if (rovan) {
      PlannedRequest query;
      query.terminal = a.terminal;
      query.type = 5;
      a.requests.push_back(query);
      a.value = a.terminal <= 3 ? 1 : 2;  // its line's port
      a.seconds = rng.Uniform(0.3, 4.5);
    } else {
      a.seconds = rng.Uniform(0.3, 12);
    }
    PlannedRequest next = request(a.terminal);
    while (next.token.empty()) next = request(a.terminal);
    a.requests.push_back(next);
    add(a);
  }
  if ((on("close") || on("close-burst")) && rng.Chance(0.08)) {
    Action a;
    a.kind = ActionKind::CloseNow;
    a.at = rng.Uniform(0, e.seconds);
    a.text = PlanFinalClose(rng, classes);
    add(a);
  }
  std::stable_sort(e.actions.begin(), e.actions.end(), [](const Action& a, const Action& b) { return a.at < b.at; });
  return e;
}

std::string PlanFinalClose(Rng& rng, const Classes& classes) {
  std::vector<std::string> kinds = {"wm-close"};
  if (classes.count("close")) kinds.push_back("sigterm");
  if (classes.count("close-burst")) kinds.push_back("wm-close-burst");
  return kinds[size_t(rng.Range(0, int(kinds.size()) - 1))];
}

}  // namespace chaos
