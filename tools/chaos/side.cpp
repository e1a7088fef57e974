#include "tools/chaos/side.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/cp936.h"
#include "platform/exchange_files.h"
#include "tools/chaos/server_clients.h"
#include "tools/common/loopback_port.h"
#include "tools/demo-host/demo_restaurant.h"

namespace chaos {

namespace {

std::mutex g_print;

std::string DescribeAction(const Action& a) {
  static const char* names[] = {"request", "burst", "garbage", "link-fault", "switch-off", "unplug",
                                "message", "disk",  "clients", "download",   "close-now"};
  std::string text = Cat(names[static_cast<int>(a.kind)], " at +", static_cast<int>(a.at * 1000), " ms");
  for (const auto& r : a.requests) {
    text += Cat(" T", r.terminal, " ", r.code.empty() ? Cat("type ", r.type) : r.code, " ", r.token.empty() ? "-" : r.token);
  }
  if (a.terminal != 0) text += Cat(" T", a.terminal);
  if (a.kind == ActionKind::Unplug) text += Cat(" line ", a.line);
  if (a.seconds != 0) text += Cat(" for ", static_cast<int>(a.seconds * 1000), " ms");
  if (!a.text.empty()) text += Cat(" \"", a.text, "\"");
  return text;
}

size_t LinesOf(const std::string& file) {
  std::ifstream in(file);
  size_t count = 0;
  std::string line;
  while (std::getline(in, line)) ++count;
  return count;
}

}  // namespace

Side::Side(SideOptions options, History& history, std::function<double()> now)
    : options_(std::move(options)),
      history_(history),
      now_(std::move(now)),
      rng_(options_.seed),
      planRng_(rng_.Fork(1)),
      nextToken_(options_.program == Program::Rovan ? 0 : 500000) {
  recorder_.history = &history_;
  recorder_.program = Name();
  recorder_.now = now_;
}

Side::~Side() {
  for (auto& client : clients_) client.join();
}

std::string Side::Output() const { return Cat(options_.root, "/out/", Name(), "-", session_, ".log"); }

void Side::Prepare() {
  namespace fs = std::filesystem;
  fs::create_directories(Txt());
  fs::create_directories(options_.root + "/lines");
  fs::create_directories(options_.root + "/out");
  if (options_.program == Program::Rovan) {
    tools::PrepareRovanRestaurant(options_.root + "/home");
    platform::WriteLines(Txt(), "基站.Txt", {"1  Com1", "2  Com2"});
    platform::WriteLines(Txt(), "点菜机.Txt", {"0011", "0021", "0031", "0042", "0052", "0062"});
    hardware_ = MakeRovanLines(options_.root + "/lines");
  } else {
    tools::PrepareDorvikRestaurant(options_.root + "/home");
    platform::WriteLines(Txt(), "点菜机.txt", {"0071", "0081", "0091"});
    hardware_ = MakeDorvikStation(options_.root + "/lines");
  }
  hardware_->Start();
  host_ = std::make_unique<ChaosHost>(options_.program, Txt(), history_, rng_.Fork(2), now_);
  std::string error;
  int64_t handle = 900000000 + int64_t(getpid()) * 2 + (options_.program == Program::Rovan ? 0 : 1);
  if (!host_->Bind(handle, error)) throw std::runtime_error("cannot bind the host's socket: " + error);
  msgPort_ = tools::FreeLoopbackPort();
  SetFaults("");
}

void Side::SetFaults(const std::string& rules) {
  if (options_.faultLibrary.empty()) return;
  std::ofstream(options_.root + "/faults") << rules << "\n";
}

bool Side::StartProgram() {
  ++session_;
  recorder_.session = session_;
  hardware_->Reset();
  process_ = std::make_unique<ProgramProcess>();
  bool rovan = options_.program == Program::Rovan;
  std::map<std::string, std::string> env{
      {rovan ? "ROVAN_HOME" : "DORVIK_HOME", options_.root + "/home"},
      {"COMPORT_DIR", options_.root + "/lines"},
      {"QT_QPA_PLATFORM", "offscreen"},
  };
  if (rovan) {
    env["ROVAN_MSGSERV_PORT"] = std::to_string(msgPort_);
    env["ROVAN_MSGSERV_ADDRESS"] = "127.0.0.1";
  }
  if (options_.classes.count("download")) {
    env[rovan ? "ROVAN_DEMO_DOWNLOAD" : "DORVIK_DEMO_DOWNLOAD"] = rovan ? "Com1:1,2:502,503" : "7,8:JDMC,CLB";
  }
  if (!options_.faultLibrary.empty()) {
    env["LD_PRELOAD"] = options_.faultLibrary;
    env["RD_FAULTS_FILE"] = options_.root + "/faults";
    env["RD_FAULTS_LOG"] = options_.root + "/faults.log";
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = Cat(asan != nullptr && *asan != '\0' ? Cat(asan, ":") : std::string(), "verify_asan_link_order=0");
    // The library keeps every rule set it replaced (a call may still be
    // reading one), which LeakSanitizer reads as leaks once the rules change.
    std::string suppressions = options_.root + "/lsan.supp";
    std::ofstream(suppressions) << "leak:libfaultinject.so\n";
    const char* lsan = std::getenv("LSAN_OPTIONS");
    env["LSAN_OPTIONS"] = Cat(lsan != nullptr && *lsan != '\0' ? Cat(lsan, ":") : std::string(), "suppressions=", suppressions,
                              ":print_suppressions=0");
  }
  // A line pulled out at the last close must be back: a line missing at
  // start-up ends dorvik by design.
  for (double until = now_() + 10; now_() < until && !hardware_->AllPlugged();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  recorder_.Add("runner", EventKind::SessionStart, 0, "", "", options_.binary);
  if (!process_->Start(options_.binary, {std::to_string(host_->Handle())}, env, Output())) {
    throw std::runtime_error("cannot start " + options_.binary);
  }
  host_->NewSession(session_, process_->Pid());
  double deadline = now_() + 15;
  while (now_() < deadline && !host_->Announced() && !process_->Ended()) {
    host_->Step();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (host_->Announced()) return true;
  auto status = process_->Ended();
  recorder_.Add("runner", EventKind::Exited, 0, "", "",
                status ? Cat("ended before announcing itself: ", *status) : Cat("no announcement within 15 s; ", process_->Kill()), -1);
  return false;
}

void Side::Excuse(int terminal, double from, double until, const std::string& why) {
  recorder_.Add("runner", EventKind::Excuse, terminal, "", "", why, 0, 0, until);
  (void)from;
}

void Side::Act(const Action& a) {
  double now = now_();
  step_ = DescribeAction(a);
  if (options_.verbose) {
    std::lock_guard guard(g_print);
    std::cout << Name() << " #" << session_ << ": " << step_ << std::endl;
  }
  switch (a.kind) {
    case ActionKind::Request:
      for (const auto& r : a.requests) hardware_->Queue(r);
      break;
    case ActionKind::Burst: hardware_->Burst(a.requests); break;
    case ActionKind::Garbage:
      hardware_->Garbage(a.text, rng_.Next());
      ++totals_.faults;
      Excuse(0, now, now + 1.5, Cat("station bytes ", a.text));
      break;
    case ActionKind::LinkFault:
      hardware_->LinkFault(a.terminal, a.text, a.value, a.seconds);
      ++totals_.faults;
      Excuse(a.terminal, now, now + 4, Cat("reply ", a.text));
      break;
    case ActionKind::SwitchOff:
      hardware_->SwitchOff(a.terminal, true);
      switchOn_.push_back({now + a.seconds, a.terminal});
      ++totals_.faults;
      Excuse(a.terminal, now, now + a.seconds + 3, "switched off");
      break;
    case ActionKind::Unplug:
      hardware_->Unplug(a.line, a.seconds);
      ++totals_.faults;
      for (int t : hardware_->TerminalsOn(a.line)) Excuse(t, now, now + a.seconds + 4, "line pulled out");
      break;
    case ActionKind::Message: {
      int sender = a.terminal == 7 ? 8 : 7;
      host_->PostShortMessage(a.terminal, sender, a.text, FindToken(a.text, 'M'));
      break;
    }
    case ActionKind::Disk:
      SetFaults(a.text);
      faultsOffAt_ = now + a.seconds;
      resumeUntimedUntil_ = std::max(resumeUntimedUntil_, faultsOffAt_ + 3);
      recorder_.Add("runner", EventKind::Fault, 0, "", "", Cat("disk faults on: ", a.text));
      if (a.text.find(":fail=") != std::string::npos) Excuse(0, now, now + a.seconds + 1, kDiskFaults);
      break;
    case ActionKind::Clients: {
      ++totals_.faults;
      int port = msgPort_, terminal = a.terminal;
      std::string kind = a.text;
      Recorder rec = recorder_;
      clients_.emplace_back([rec, port, terminal, kind] {
        ClientOutcome out = RunServerClients(port, kind, terminal);
        rec.Add("clients", EventKind::ServerReply, terminal, "", "", out.detail, 0, out.ok ? 1 : 0);
      });
      break;
    }
    case ActionKind::Download:
      host_->AskDownload();
      Excuse(0, now, now + 20, kDownloadExcuse);
      resumeUntimedUntil_ = std::max(resumeUntimedUntil_, now + 25);
      break;
    case ActionKind::CloseNow:
      closeNow_ = a.text;
      ended_ = true;
      break;
  }
}

void Side::Tick() {
  double now = now_();
  host_->Step();
  hardware_->Sample(recorder_, [this] { return !host_->Holding() && now_() > resumeUntimedUntil_ && faultsOffAt_ < 0; });
  for (auto it = switchOn_.begin(); it != switchOn_.end();) {
    if (it->first <= now) {
      hardware_->SwitchOff(it->second, false);
      it = switchOn_.erase(it);
    } else {
      ++it;
    }
  }
  if (faultsOffAt_ >= 0 && now >= faultsOffAt_) {
    faultsOffAt_ = -1;
    SetFaults("");
    recorder_.Add("runner", EventKind::Fault, 0, "", "", "disk faults off");
  }
  if (now >= nextResources_) {
    nextResources_ = now + 1;
    long kb = process_->ResidentKb();
    int fds = process_->Descriptors();
    if (kb > 0 && fds > 0) recorder_.Add("runner", EventKind::Resources, 0, "", "", "", double(kb), fds);
  }
  if (!ended_) {
    if (auto status = process_->Ended()) {
      recorder_.Add("runner", EventKind::Exited, 0, "", "", *status, -1);
      ended_ = true;
    }
  }
}

bool Side::RunEpisode(const Episode& episode, int number) {
  host_->SetChaotic(episode.chaoticHost);
  plan_ = Cat("session ", session_, " episode ", number, (episode.chaoticHost ? " (chaotic host)" : " (prompt host)"), ":");
  for (const auto& a : episode.actions) plan_ += Cat("\n    ", DescribeAction(a));
  double start = now_();
  size_t next = 0;
  while (now_() < start + episode.seconds && !ended_) {
    while (next < episode.actions.size() && episode.actions[next].at <= now_() - start && !ended_) Act(episode.actions[next++]);
    Tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !ended_;
}

void Side::Drain() {
  host_->SetChaotic(false);
  SetFaults("");
  faultsOffAt_ = -1;
  for (const auto& [at, terminal] : switchOn_) hardware_->SwitchOff(terminal, false);
  switchOn_.clear();
  double deadline = now_() + 60;
  double quietSince = -1;
  double nextLook = 0;
  bool handedOver = true;
  while (now_() < deadline && !ended_) {
    Tick();
    if (now_() >= nextLook) {
      nextLook = now_() + 0.25;
      handedOver = !AwaitingHandOver();
    }
    bool quiet = hardware_->Quiet() && !host_->Holding() && handedOver;
    if (!quiet) {
      quietSince = -1;
    } else if (quietSince < 0) {
      quietSince = now_();
    } else if (now_() - quietSince > 3) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Dorvik keeps the requests the host has not had yet in an outbox of its
// own, one at a time with the host, each up to its answer limit: a terminal
// may be quiet while several wait inside. Requests sent in the last
// three limits that the host has not read are still on their way.
bool Side::AwaitingHandOver() const {
  if (options_.program != Program::Dorvik) return false;
  std::map<std::string, double> sent;
  for (const auto& e : history_.Session(Name(), session_)) {
    if (e.kind == EventKind::RequestSent && !e.token.empty()) sent[e.token] = e.at;
    if (e.kind == EventKind::HostReceived) sent.erase(e.token);
  }
  double now = now_();
  for (const auto& [token, at] : sent) {
    if (now - at < 45) return true;
  }
  return false;
}

void Side::Close(const std::string& how) {
  for (auto& client : clients_) client.join();
  clients_.clear();
  if (!process_->Ended()) {
    recorder_.Add("runner", EventKind::CloseAsked, 0, "", "", how);
    double asked = now_();
    if (how == "sigterm") {
      process_->Signal(SIGTERM);
    } else {
      host_->Post(platform::kWmClose, 0, 0);
      if (how == "wm-close-burst") {
        host_->Post(platform::kWmHost, 0, 1);
        host_->Post(platform::kWmHost, 0, 0);
        host_->Post(platform::kWmHost, 0, 12);
      }
    }
    auto status = process_->WaitEnd(10);
    double took = now_() - asked;
    if (status) {
      recorder_.Add("runner", EventKind::Exited, 0, "", "", *status, took);
    } else {
      recorder_.Add("runner", EventKind::Exited, 0, "", "", Cat("still running after 10 s, then ", process_->Kill()), took);
    }
  }
  // What the program wrote just before it ended still belongs to this session.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  hardware_->Sample(recorder_, [] { return false; });
  for (const auto& report : SanitizerReports(Output())) recorder_.Add("runner", EventKind::Sanitizer, 0, "", "", report);
}

void Side::Judge() {
  Rules rules;
  if (options_.program == Program::Dorvik) {
    rules.answerLimit = 15;
    rules.failureText = false;
  }
  auto events = history_.Session(Name(), session_);
  for (const auto& e : events) {
    if (e.kind == EventKind::RequestSent) ++totals_.requests;
    if (e.kind == EventKind::TerminalAnswer) ++totals_.answers;
  }
  auto violations = chaos::Judge(events, rules);
  totals_.violations += static_cast<int>(violations.size());
  if (!violations.empty()) {
    std::lock_guard guard(g_print);
    for (const auto& v : violations) {
      std::cout << "VIOLATION seed " << options_.runSeed << " " << Name() << " session " << session_ << " invariant "
                << v.invariant << " at " << v.at << " s: " << v.what << "\n";
      // Everything the parties saw of the request or message named.
      for (char letter : {'Q', 'M'}) {
        std::string token = FindToken(v.what, letter);
        if (token.empty()) continue;
        for (const auto& e : events) {
          if (e.token == token || e.detail.find(token) != std::string::npos) std::cout << "    " << Describe(e) << "\n";
        }
      }
    }
    // The whole session, for what the tails above leave out.
    std::string whole = Cat(options_.root, "/out/", Name(), "-", session_, ".history");
    {
      std::ofstream out(whole);
      for (const auto& e : events) out << Describe(e) << "\n";
    }
    std::cout << "  last episode: " << plan_ << "\n  last step: " << step_ << "\n" << history_.Tail(Name(), 12)
              << "  program output: " << Output() << "\n  the session's events: " << whole << std::endl;
  } else {
    std::filesystem::remove(Output());
  }
  history_.Forget(Name(), session_);
}

void Side::Run() {
  Prepare();
  double end = now_() + options_.seconds;
  Layout layout = hardware_->GetLayout();
  while (now_() < end - 5) {
    ended_ = false;
    closeNow_.clear();
    if (StartProgram()) {
      int episodes = planRng_.Range(3, 10);
      for (int number = 1; number <= episodes && !ended_ && now_() < end; ++number) {
        Episode episode = PlanEpisode(planRng_, layout, options_.classes, nextToken_);
        ++totals_.scenarios;
        RunEpisode(episode, number);
      }
      std::string finalClose = PlanFinalClose(planRng_, options_.classes);
      if (process_->Ended()) {
        recorder_.Add("runner", EventKind::SessionEnd, 0, "", "", "closed");
        Close("");
      } else if (!closeNow_.empty()) {
        recorder_.Add("runner", EventKind::SessionEnd, 0, "", "", "closed");
        Close(closeNow_);
      } else {
        Drain();
        recorder_.Add("runner", EventKind::SessionEnd, 0, "", "", ended_ ? "closed" : "drained");
        Close(finalClose);
      }
    } else {
      recorder_.Add("runner", EventKind::SessionEnd, 0, "", "", "closed");
      Close("");
    }
    ++totals_.sessions;
    Judge();
  }
  totals_.faults += host_->misbehaviours + static_cast<int>(LinesOf(options_.root + "/faults.log"));
}

}  // namespace chaos
