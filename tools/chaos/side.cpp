/*
 * Runs one program, rovan or dorvik, through sessions of planned chaos against simulated lines, a
 * simulated host and, in some sessions, an MQTT broker and gateway, then judges each session's
 * recorded history. Run drives it: Prepare once, then for each session StartProgram, a series of
 * episodes (RunEpisode fires Act for each planned action and calls Tick between them), one of the
 * close paths (sometimes after Drain), and Judge. All parties record into the shared History,
 * stamped with the current session. Helper threads use copies of the recorder or atomic fields.
 * Plans come from planRng_, forked from the seed first, so the other draws do not shift them.
 */
#include "tools/chaos/side.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/cp936.h"
#include "platform/exchange_files.h"
#include "tools/capture/pcapng_reader.h"
#include "tools/chaos/server_clients.h"
#include "tools/common/loopback_port.h"
#include "tools/demo-host/demo_restaurant.h"

namespace chaos {

namespace {

// Serialises console output from this file's writers, so lines printed from several threads do not
// interleave.
std::mutex g_print;

std::string DescribeAction(const Action& a) {
  static const char* names[] = {"request", "burst",   "garbage",  "link-fault",    "switch-off", "unplug",
                                "message", "disk",    "clients",  "download",      "close-now",  "close-in-wait",
                                "hold",    "station-lost", "broker-stop", "gateway-kill",
                                "gateway-disk", "message-burst", "bad-answers"};
  std::string text = Cat(names[static_cast<int>(a.kind)], " at +", static_cast<int>(a.at * 1000), " ms");
  for (const auto& r : a.requests) {
    text += Cat(" T", r.terminal, " ", r.code.empty() ? Cat("type ", r.type) : r.code, " ", r.token.empty() ? "-" : r.token);
  }
  if (a.terminal != 0) text += Cat(" T", a.terminal);
  if (a.kind == ActionKind::Unplug || a.kind == ActionKind::Hold) text += Cat(" line ", a.line);
  if (a.kind == ActionKind::CloseInWait) text += Cat(" port ", a.value);
  if (a.kind == ActionKind::GatewayKill && a.value != 0) text += Cat(" +", a.value, " ms");
  if (a.kind == ActionKind::GatewayDisk && a.value != 0) text += Cat(" answer ", a.value, " ms before the deadline");
  if (a.kind == ActionKind::MessageBurst || a.kind == ActionKind::BadAnswers) text += Cat(" x", a.value);
  if (a.seconds != 0) text += Cat(" for ", static_cast<int>(a.seconds * 1000), " ms");
  if (!a.text.empty()) text += Cat(" \"", a.text, "\"");
  return text;
}

// Uses wall-clock time rather than a steady clock, because hold windows are compared with the
// unixMicros stamps of capture chunks in CheckCaptures.
int64_t WallMicros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Tries each PATH entry in turn, or /usr/bin and /bin when PATH is unset. The `<=` bound also
// tries the entry after the last colon. Returns empty when no executable Xvfb is found.
std::string FindXvfb() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t at = 0;
  while (at <= dirs.size()) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(at, end - at) + "/Xvfb";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return {};
}

// A missing file reads as 0 lines. Run adds the line count of the fault log to the fault total.
size_t LinesOf(const std::string& file) {
  std::ifstream in(file);
  size_t count = 0;
  std::string line;
  while (std::getline(in, line)) ++count;
  return count;
}

}  // namespace

// planRng_ is forked from rng_ before anything else draws from it, so the plan depends on the seed
// alone. Later forks of rng_ (salt 2 for the host, 4 for the central host) come after it. The
// token counter starts at 0 for rovan and 500000 for dorvik, so the two programs number their
// tokens from separate starting points.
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

// Bounded client threads are joined first. Then the background clients are stopped, and the
// watchdog thread is joined before its socket is closed, because that thread reads notifyFd_. Xvfb
// goes last.
Side::~Side() {
  for (auto& client : clients_) client.join();
  StopBackgroundClients();
  stopNotify_ = true;
  if (notifyThread_.joinable()) notifyThread_.join();
  if (notifyFd_ >= 0) close(notifyFd_);
  StopDisplay();
}

// The flag must be set before joining, since each background client loops until it sees it.
// StartProgram clears it again for the next session.
void Side::StopBackgroundClients() {
  stopBackground_ = true;
  for (auto& client : background_) client.join();
  background_.clear();
}

// A display of our own for the sessions where a warning waits for the
// operator; without Xvfb those sessions run without one (the warning is
// then only traced, as on a server without a screen).
bool Side::StartDisplay() {
  std::string xvfb = FindXvfb();
  if (xvfb.empty()) return false;
  // Tries up to 20 display numbers in a row, starting at 90 plus the pid modulo 400: pid 1234
  // tries 124 to 143. A number whose socket or lock file already exists is skipped.
  for (int number = 90 + getpid() % 400, tries = 0; tries < 20; ++number, ++tries) {
    std::string socket = Cat("/tmp/.X11-unix/X", number);
    if (access(socket.c_str(), F_OK) == 0 || access(Cat("/tmp/.X", number, "-lock").c_str(), F_OK) == 0) continue;
    auto process = std::make_unique<ProgramProcess>();
    // If Xvfb fails to start, no further numbers are tried.
    if (!process->Start(xvfb, {Cat(":", number), "-nolisten", "tcp", "-screen", "0", "1024x768x24"}, {},
                        options_.root + "/out/xvfb.log")) {
      return false;
    }
    // Waits up to 5 s, checking every 50 ms, for the display's socket to appear; the process is
    // kept only once it does.
    for (double until = now_() + 5; now_() < until && !process->Ended(); std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      if (access(socket.c_str(), F_OK) == 0) {
        xvfb_ = std::move(process);
        display_ = Cat(":", number);
        return true;
      }
    }
    // A server that never opened its socket is stopped, and the next number is tried.
    if (!process->Ended()) {
      process->Signal(SIGTERM);
      process->WaitEnd(2);
    }
  }
  return false;
}

void Side::StopDisplay() {
  if (!xvfb_) return;
  // SIGTERM first, then SIGKILL if it has not ended within 3 s.
  if (!xvfb_->Ended()) {
    xvfb_->Signal(SIGTERM);
    if (!xvfb_->WaitEnd(3)) xvfb_->Kill();
  }
  xvfb_.reset();
}

// The service manager's side of the watchdog: every ping is recorded as it
// comes, so that the gaps are the program's and not the runner's.
void Side::ListenWatchdog() {
  char buffer[4096];
  while (!stopNotify_) {
    // Polling every 100 ms keeps the loop checking stopNotify_ while no datagrams come.
    pollfd in{notifyFd_, POLLIN, 0};
    if (poll(&in, 1, 100) <= 0) continue;
    ssize_t n = recv(notifyFd_, buffer, sizeof buffer - 1, 0);
    if (n <= 0) continue;
    std::string text(buffer, static_cast<size_t>(n));
    // Each datagram is stamped with liveSession_ as read on arrival, not with recorder_, which the
    // main thread changes between sessions.
    Recorder rec{&history_, Name(), liveSession_.load(), now_};
    // Both checks run on every datagram, so one that carries both strings records a ping and a
    // fault. A ping records the watchdog interval in force at the time.
    if (text.find("WATCHDOG=1") != std::string::npos) rec.Add("runner", EventKind::WatchdogPing, 0, "", "", "", watchdogSeconds_.load());
    if (text.find("STATUS=stalled") != std::string::npos) rec.Add("runner", EventKind::Fault, 0, "", "", Cat("service status: ", text));
  }
}

// Each line behind a USB-serial adapter of its own: its latency timer left
// at the kernel's 16 ms, lowered to 1 ms, raised to 32 ms, or no adapter;
// a line pulled out comes back through another draw. Drawn from a stream of
// its own, so the plan of episodes stays the same.
int Side::DrawAdapterLatency() {
  // Range(0, 4) is inclusive, so 16 ms comes up 2 times in 5 and each other value once; 0 stands
  // for no adapter.
  static const int kLatencies[] = {0, 1, 16, 16, 32};
  return kLatencies[adapterRng_.Range(0, 4)];
}

// One draw per line, in line order, set before the hardware starts; the chosen latencies are
// printed only in verbose mode.
void Side::PlaceAdapters() {
  adapters_ = options_.classes.count("adapter") != 0;
  if (!adapters_) return;
  std::string said;
  auto names = hardware_->LineNames();
  for (size_t line = 0; line < names.size(); ++line) {
    int ms = DrawAdapterLatency();
    hardware_->SetAdapterLatency(static_cast<int>(line), ms);
    said += Cat(said.empty() ? "" : ", ", names[line], " ", ms == 0 ? std::string("none") : Cat(ms, " ms"));
  }
  if (options_.verbose) {
    std::lock_guard guard(g_print);
    std::cout << "chaos: " << Name() << ": adapters: " << said << std::endl;
  }
}

// One log per session, for example <root>/out/<name>-3.log for session 3.
std::string Side::Output() const { return Cat(options_.root, "/out/", Name(), "-", session_, ".log"); }

// Order matters here: the files the program reads and the simulated lines come first, and adapter
// latencies are placed before the hardware starts. The host is then bound, and the fault rules are
// cleared before any program runs. The watchdog socket is bound before its listener thread starts.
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
  PlaceAdapters();
  hardware_->Start();
  host_ = std::make_unique<ChaosHost>(options_.program, Txt(), history_, rng_.Fork(2), now_);
  std::string error;
  // 900000000 plus twice the pid, plus 1 for dorvik, keeps the two programs' handles apart within
  // one runner: pid 100 gives 900000200 and 900000201.
  int64_t handle = 900000000 + int64_t(getpid()) * 2 + (options_.program == Program::Rovan ? 0 : 1);
  if (!host_->Bind(handle, error)) throw std::runtime_error("cannot bind the host's socket: " + error);
  msgPort_ = tools::FreeLoopbackPort();
  SetFaults("");
  // Capture files are only needed for the classes whose checks read them.
  captures_ = options_.classes.count("disk") != 0 || options_.classes.count("hold") != 0;
  watchdog_ = options_.classes.count("watchdog") != 0;
  mqtt_ = options_.classes.count("mqtt") != 0;
  if (watchdog_) {
    std::string path = options_.root + "/notify";
    notifyFd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path is checked against sun_path's size before it is copied, so it is never cut short. A
    // stale file left at that path is unlinked so that bind can succeed.
    if (path.size() >= sizeof address.sun_path) throw std::runtime_error("the notify socket's path is too long: " + path);
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    if (notifyFd_ < 0 || bind(notifyFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot bind the notify socket " + path);
    }
    notifyThread_ = std::thread([this] { ListenWatchdog(); });
    // Only dorvik's watchdog sessions may use a display; without Xvfb the run goes on and says so.
    if (options_.program == Program::Dorvik && !StartDisplay()) {
      std::lock_guard guard(g_print);
      std::cout << "chaos: dorvik: no Xvfb here; the watchdog class runs without a display (the station-lost warning is "
                   "only traced)" << std::endl;
    }
  }
}

// Does nothing without a fault library. Otherwise it overwrites the rules file that the preloaded
// library reads, and an empty string clears every rule.
void Side::SetFaults(const std::string& rules) {
  if (options_.faultLibrary.empty()) return;
  std::ofstream(options_.root + "/faults") << rules << "\n";
}

// Resets the per-session state, builds the program's environment, starts it, and then waits up to
// 15 s for it to announce itself, stepping the host meanwhile. It returns false, with an Exited
// event, when the program ended first or stayed silent; in the second case it is killed.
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
  // Each session gets a freshly chosen metrics port.
  metricsPort_ = tools::FreeLoopbackPort();
  std::string prefix = rovan ? "ROVAN" : "DORVIK";
  env[prefix + "_METRICS_ADDRESS"] = Cat("127.0.0.1:", metricsPort_);
  if (captures_) {
    std::filesystem::create_directories(CaptureFolder());
    env[prefix + "_CAPTURE"] = CaptureFolder();
    // Captures are capped at 1 MB per file and 8 files.
    env[prefix + "_CAPTURE_MB"] = "1";
    env[prefix + "_CAPTURE_FILES"] = "8";
  }
  if (watchdog_) {
    env["NOTIFY_SOCKET"] = options_.root + "/notify";
    // The interval follows the drawn layout, not whether a display is actually there.
    // WATCHDOG_USEC is in microseconds: an interval of 3 s becomes 3000000.
    watchdogSeconds_ = layoutDisplay_ ? kDisplayWatchdogSeconds : kWatchdogSeconds;
    env["WATCHDOG_USEC"] = std::to_string(static_cast<long>(watchdogSeconds_.load() * 1000000));
  }
  if (displaySession_) {
    env["QT_QPA_PLATFORM"] = "xcb";
    env["DISPLAY"] = display_;
  }
  stopBackground_ = false;
  holds_.clear();
  heldWindows_.clear();
  closeAt_ = -1;
  postedCloseAt_ = -1;
  // The watchdog thread reads this to stamp pings with the session now running.
  liveSession_ = session_;
  if (options_.classes.count("download")) {
    env[rovan ? "ROVAN_DEMO_DOWNLOAD" : "DORVIK_DEMO_DOWNLOAD"] = rovan ? "Com1:1,2:502,503" : "7,8:JDMC,CLB";
  }
  if (!options_.faultLibrary.empty()) {
    env["LD_PRELOAD"] = options_.faultLibrary;
    env["RD_FAULTS_FILE"] = options_.root + "/faults";
    env["RD_FAULTS_LOG"] = options_.root + "/faults.log";
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Adds to the runner's own ASAN_OPTIONS instead of replacing them; verify_asan_link_order=0
    // lets a sanitised program start with another library preloaded ahead of the runtime.
    env["ASAN_OPTIONS"] = Cat(asan != nullptr && *asan != '\0' ? Cat(asan, ":") : std::string(), "verify_asan_link_order=0");
  }
  std::string leaks;
  // The library keeps every rule set it replaced (a call may still be
  // reading one), which LeakSanitizer reads as leaks once the rules change.
  if (!options_.faultLibrary.empty()) leaks += "leak:libfaultinject.so\n";
  // Qt on an X server asks the session bus for a notification area (libdbus
  // keeps a buffer when no bus is there), and its font database keeps
  // fontconfig's patterns to the end. Nothing of ours.
  if (displaySession_) leaks += "leak:libdbus-1.so\nleak:libfontconfig.so\n";
  if (!leaks.empty()) {
    // One suppression file per session, removed by Judge when the session passes.
    std::string suppressions = Cat(options_.root, "/out/lsan-", session_, ".supp");
    std::ofstream(suppressions) << leaks;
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
  if (mqttSession_) StartMqtt();
  // Behind the gateway, the program is given the gateway's handle; otherwise it gets the host's.
  int64_t handle = mqttSession_ ? site_->Handle() : host_->Handle();
  if (!process_->Start(options_.binary, {std::to_string(handle)}, env, Output())) {
    throw std::runtime_error("cannot start " + options_.binary);
  }
  // Behind the gateway the runner's host only closes the program (posted to its own mailbox).
  host_->NewSession(session_, process_->Pid());
  auto announced = [this] { return mqttSession_ ? site_->Serves(Name(), process_->Pid()) : host_->Announced(); };
  double deadline = now_() + 15;
  while (now_() < deadline && !announced() && !process_->Ended()) {
    host_->Step();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (announced()) return true;
  // The Exited event carries the exit status when the program ended by itself, and otherwise the
  // result of killing it.
  auto status = process_->Ended();
  recorder_.Add("runner", EventKind::Exited, 0, "", "",
                status ? Cat("ended before announcing itself: ", *status) : Cat("no announcement within 15 s; ", process_->Kill()), -1);
  return false;
}

// Records an Excuse event for `terminal` lasting until `until`, with the reason as its detail.
void Side::Excuse(int terminal, double from, double until, const std::string& why) {
  recorder_.Add("runner", EventKind::Excuse, terminal, "", "", why, 0, 0, until);
  (void)from;
}

// Applies one planned action at the moment it is reached. Most fault kinds add to the fault total
// and record an excuse window measured from now plus a margin. A switch-off at 10 s for 4 s is
// undone by Tick at 14 s and excused until 17 s.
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
      // Draws from rng_, not planRng_, so garbage contents never shift the plan.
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
      // With adapters, the line comes back through another one.
      if (adapters_) hardware_->SetAdapterLatency(a.line, DrawAdapterLatency());
      hardware_->Unplug(a.line, a.seconds);
      ++totals_.faults;
      for (int t : hardware_->TerminalsOn(a.line)) Excuse(t, now, now + a.seconds + 4, "line pulled out");
      break;
    case ActionKind::Message: {
      // The sender is terminal 8 when the message goes to 7, and 7 otherwise.
      int sender = a.terminal == 7 ? 8 : 7;
      host_->PostShortMessage(a.terminal, sender, a.text, FindToken(a.text, 'M'));
      break;
    }
    case ActionKind::Disk:
      SetFaults(a.text);
      faultsOffAt_ = now + a.seconds;
      // Sampling treats the line as timed again only 3 s after the faults are switched off; an
      // earlier extension already in place is kept.
      resumeUntimedUntil_ = std::max(resumeUntimedUntil_, faultsOffAt_ + 3);
      recorder_.Add("runner", EventKind::Fault, 0, "", "", Cat("disk faults on: ", a.text));
      // Only rules containing ":fail=" earn an excuse.
      if (a.text.find(":fail=") != std::string::npos) Excuse(0, now, now + a.seconds + 1, kDiskFaults);
      break;
    case ActionKind::CloseInWait:
      for (const auto& r : a.requests) hardware_->Queue(r);
      host_->CloseInWait(a.value, a.seconds);
      break;
    case ActionKind::Hold:
      if (hardware_->HoldOutput(a.line, true)) {
        ++totals_.faults;
        recorder_.Add("runner", EventKind::Fault, 0, "", "", Cat("output of ", hardware_->LineNames()[size_t(a.line)], " held"));
        // The count before the hold is taken 0.5 s later, and the release is due at now + seconds.
        // A count of -1 means not measured yet.
        holds_.push_back({a.line, now + 0.5, now + a.seconds, -1, 0, 0});
        for (int t : hardware_->TerminalsOn(a.line)) Excuse(t, now, now + a.seconds + 4, "line output held");
      }
      break;
    case ActionKind::StationLost:
      hardware_->StationLost();
      ++totals_.faults;
      recorder_.Add("runner", EventKind::Fault, 0, "", "", displaySession_ ? "station lost, shown on the display" : "station lost");
      // Only on a display, and only for the first loss: the close is set for three watchdog
      // intervals later, and the excuse lasts 30 s past it.
      if (displaySession_ && closeAt_ < 0) {
        // The receiver waits for the operator, who does not come: nothing is
        // heard from the station until the close, three watchdog intervals on.
        closeAt_ = now + 3 * watchdogSeconds_.load();
        Excuse(0, now, closeAt_ + 30, kOperatorWait);
      }
      break;
    case ActionKind::Clients: {
      ++totals_.faults;
      int port = msgPort_, terminal = a.terminal;
      std::string kind = a.text;
      // Threads get their own copy of the recorder, so they never read recorder_ while the main
      // thread moves it to the next session.
      Recorder rec = recorder_;
      if (kind == "stream" || kind == "http-half") {
        int metrics = metricsPort_;
        // The background client runs until stopBackground_ is set; its summary is recorded when it
        // returns.
        background_.emplace_back([this, rec, port, metrics, kind, terminal] {
          std::string what = RunBackgroundClient(kind == "stream" ? port : metrics, kind, terminal, stopBackground_);
          rec.Add("clients", EventKind::ServerReply, terminal, "", "", what, 0, 1);
        });
        // The checking client waits 1 s so the misbehaving one is already at work when it tries.
        clients_.emplace_back([rec, port, metrics, kind, terminal] {
          std::this_thread::sleep_for(std::chrono::seconds(1));
          if (kind == "stream") {
            bool ok = GoodExchange(port, terminal, 5000);
            rec.Add("clients", EventKind::ServerReply, terminal, "", "",
                    Cat("good exchange ", ok ? "answered" : "NOT answered within 5 s", " beside a client streaming exchanges"), 0, ok ? 1 : 0);
            return;
          }
          // Three scrapes, a second apart, each allowed 5 s.
          for (int i = 0; i < 3; ++i) {
            bool ok = Scrape(metrics, 5000).has_value();
            rec.Add("clients", EventKind::ServerReply, terminal, "", "",
                    Cat("good scrape of /metrics ", ok ? "answered" : "NOT answered within 5 s", " beside half a request held open"), 0, ok ? 1 : 0);
            std::this_thread::sleep_for(std::chrono::seconds(1));
          }
        });
        break;
      }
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
      // Only marks the close. Run performs it through Close once the episode loop sees ended_.
      closeNow_ = a.text;
      ended_ = true;
      break;
    case ActionKind::BrokerStop:
      // Skipped when there is no site or the broker is already down. StepMqtt restarts it once
      // brokerBackAt_ has passed.
      if (!site_ || !site_->BrokerRunning()) break;
      site_->StopBroker();
      ++totals_.faults;
      brokerBackAt_ = now + a.seconds;
      recorder_.Add("runner", EventKind::Fault, 0, "", "", Cat("broker stopped for ", static_cast<int>(a.seconds * 1000), " ms"));
      break;
    case ActionKind::GatewayKill:
      if (!site_ || !site_->GatewayRunning()) break;
      if (a.text == "after-answer") {
        for (const auto& r : a.requests) hardware_->Queue(r);
        double down = a.seconds;
        // The kill is deferred: the central host calls back `value` ms after its next answer. The
        // callback checks the gateway again, since it may have gone down in the meantime.
        central_->AfterNextAnswer(a.value, [this, down, delay = a.value] {
          if (!site_ || !site_->GatewayRunning()) return;
          double at = now_();
          site_->KillGateway();
          ++totals_.faults;
          gatewayBackAt_ = at + down;
          recorder_.Add("runner", EventKind::Fault, 0, "", "",
                        Cat("gateway killed ", delay, " ms after an answer, for ", static_cast<int>(down * 1000), " ms"));
          Excuse(0, at, gatewayBackAt_ + 2, kGatewayDown);
        });
        break;
      }
      site_->KillGateway();
      ++totals_.faults;
      gatewayBackAt_ = now + a.seconds;
      recorder_.Add("runner", EventKind::Fault, 0, "", "", Cat("gateway killed for ", static_cast<int>(a.seconds * 1000), " ms"));
      // Its start takes a moment more.
      Excuse(0, now, gatewayBackAt_ + 2, kGatewayDown);
      break;
    case ActionKind::GatewayDisk:
      if (!central_) break;
      for (const auto& r : a.requests) {
        // Answers near the deadline are arranged only for requests that carry a token and when
        // value is positive; every request is queued either way.
        if (a.value > 0 && !r.token.empty()) central_->AnswerNearDeadline(r.token, a.value);
        hardware_->Queue(r);
      }
      // An empty text leaves the gateway's files without fault rules.
      if (a.text.empty()) break;
      SetFaults(a.text);
      faultsOffAt_ = now + a.seconds;
      ++totals_.faults;
      recorder_.Add("runner", EventKind::Fault, 0, "", "", Cat("gateway disk faults on: ", a.text));
      // An outbox that cannot keep a request does not take it: the terminal's wait runs out.
      if (a.text.find(":fail=") != std::string::npos) Excuse(0, now, now + a.seconds + 1, kDiskFaults);
      break;
    case ActionKind::MessageBurst:
      if (central_) central_->SendMessages(a.terminal, a.value, a.line);
      break;
    case ActionKind::BadAnswers:
      if (central_) central_->SendBadAnswers(a.value);
      break;
  }
}

// Each side runs a broker and a gateway of its own, the gateway on a
// mailbox of its own (the programs take their host's handle as an int).
void Side::StartMqtt() {
  namespace fs = std::filesystem;
  std::error_code ignored;
  fs::remove_all(MqttFolder(), ignored);
  // Like the host's handle but based at 950000000, so the gateway's handle stays apart from the
  // host's and from the other program's.
  int64_t handle = 950000000 + int64_t(getpid()) * 2 + (options_.program == Program::Rovan ? 0 : 1);
  site_ = std::make_unique<MqttSite>(options_.gateway, MqttFolder(), Cat("chaos-", Name()), handle);
  if (!options_.faultLibrary.empty()) {
    // The gateway's files fail and stall by the side's rules, as the program's do.
    std::string suppressions = MqttFolder() + "/lsan.supp";
    std::ofstream(suppressions) << "leak:libfaultinject.so\n";
    const char* asan = std::getenv("ASAN_OPTIONS");
    const char* lsan = std::getenv("LSAN_OPTIONS");
    site_->SetEnvironment({
        {"LD_PRELOAD", options_.faultLibrary},
        {"RD_FAULTS_FILE", options_.root + "/faults"},
        {"RD_FAULTS_LOG", options_.root + "/faults.log"},
        {"ASAN_OPTIONS", Cat(asan != nullptr && *asan != '\0' ? Cat(asan, ":") : std::string(), "verify_asan_link_order=0")},
        {"LSAN_OPTIONS", Cat(lsan != nullptr && *lsan != '\0' ? Cat(lsan, ":") : std::string(), "suppressions=", suppressions,
                             ":print_suppressions=0")},
    });
  }
  std::string error;
  // The broker starts before the gateway, and the central host connects to the broker's port last.
  // lastMqttStart_ lets Drain wait for the gateway to come back online after this start.
  if (!site_->StartBroker(error) || !site_->StartGateway(error)) throw std::runtime_error(error);
  lastMqttStart_ = now_();
  central_ = std::make_unique<CentralHost>(options_.program, site_->Base(), history_, rng_.Fork(4), now_, session_);
  if (!central_->Connect(site_->Port(), error)) throw std::runtime_error(error);
  // Clears pending restarts left from an earlier session.
  brokerBackAt_ = gatewayBackAt_ = -1;
}

// Starts again what an episode stopped, when due; a gateway that ended on
// its own is recorded and started again, so the session goes on.
void Side::StepMqtt() {
  if (!mqttSession_ || !site_) return;
  central_->Step();
  double now = now_();
  std::string error;
  if (brokerBackAt_ >= 0 && now >= brokerBackAt_) {
    brokerBackAt_ = -1;
    if (!site_->StartBroker(error)) throw std::runtime_error(error);
    lastMqttStart_ = now_();
    recorder_.Add("runner", EventKind::Fault, 0, "", "", "broker started again");
  }
  // A gateway that ended by itself is due at once, so the check below restarts it in the same
  // call.
  if (auto status = site_->GatewayEndedUnasked()) {
    recorder_.Add("runner", EventKind::GatewayExited, 0, "", "", *status, -1);
    gatewayBackAt_ = now;
  }
  if (gatewayBackAt_ >= 0 && now >= gatewayBackAt_) {
    gatewayBackAt_ = -1;
    if (!site_->StartGateway(error)) throw std::runtime_error(error);
    lastMqttStart_ = now_();
    recorder_.Add("runner", EventKind::Fault, 0, "", "", "gateway started again");
  }
}

// Brings every pending restart forward to now, and the StepMqtt call then carries them out at
// once.
void Side::RestoreMqtt() {
  if (!mqttSession_ || !site_) return;
  if (brokerBackAt_ >= 0) brokerBackAt_ = now_();
  if (gatewayBackAt_ >= 0) gatewayBackAt_ = now_();
  StepMqtt();
}

// After the program's close: what the gateway publishes of it (expiries of
// requests it still held) is taken, then the gateway is stopped as a
// service is, and the broker.
void Side::EndMqtt() {
  if (!site_) return;
  RestoreMqtt();
  // For one second the central host takes what the gateway still publishes before it is stopped.
  for (double until = now_() + 1; now_() < until;) {
    central_->Step();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Stops the gateway within the limit set by the rules; a non-empty status is recorded together
  // with the time the stop took.
  auto [status, took] = site_->StopGateway(Rules().gatewayStopLimit);
  if (!status.empty()) recorder_.Add("runner", EventKind::GatewayExited, 0, "", "", status, took);
  central_->Step();
  totals_.faults += central_->misbehaviours;
  // The central host is released before the broker it is connected to is stopped.
  central_.reset();
  site_->StopBroker();
  for (const auto& report : SanitizerReports(site_->GatewayOutput())) {
    recorder_.Add("runner", EventKind::Sanitizer, 0, "", "", Cat("gateway: ", report));
  }
  site_.reset();
}

// Only for rovan behind the gateway. For each terminal, token requests other than short messages
// count up, and answers and busy replies count down. It returns true while any terminal is still
// owed an outcome and sent its last request less than 30 s ago: 2 sent, 1 answered, last sent 12 s
// ago gives true.
bool Side::AwaitingOutcome() const {
  if (!mqttSession_ || options_.program != Program::Rovan) return false;
  std::map<int, int> open;
  std::map<int, double> lastSent;
  for (const auto& e : history_.Session(Name(), session_)) {
    if (e.kind == EventKind::RequestSent && !e.token.empty() && e.code != kShortMessageCode) {
      ++open[e.terminal];
      lastSent[e.terminal] = e.at;
    }
    if (e.kind == EventKind::TerminalAnswer || e.kind == EventKind::TerminalBusy) --open[e.terminal];
  }
  for (const auto& [terminal, count] : open) {
    if (count > 0 && now_() - lastSent[terminal] < 30) return true;
  }
  return false;
}

// Behind the gateway a session plays requests and the MQTT faults alone:
// the invariants of the central host count every outcome, which the
// radio's excused losses would blur.
Classes Side::SessionClasses() const {
  // Outside the gateway, the mqtt class is removed so plain sessions never plan MQTT faults.
  if (mqttSession_) return {"requests", "mqtt"};
  Classes classes = options_.classes;
  classes.erase("mqtt");
  return classes;
}

// Housekeeping run about every 10 ms by RunEpisode, Drain and Run's wait for a display close. It
// steps the host and MQTT, starts due closes, releases holds, samples the lines, switches
// terminals back on, lifts disk faults, reads resources and notices an exit.
void Side::Tick() {
  double now = now_();
  host_->Step();
  StepMqtt();
  // The host's close-in-wait has come due: the runner posts WM_CLOSE while the program is still
  // waiting for the file.
  if (host_->TakeCloseDue() && !ended_) {
    // Posted as the host does, in the middle of the program's wait.
    recorder_.Add("runner", EventKind::CloseAsked, 0, "", "", "wm-close while the program waits for a read");
    host_->Post(platform::kWmClose, 0, 0);
    // Dorvik confirms no close: the moment it was posted counts, as the
    // program waits for the held request and hands over nothing else.
    if (options_.program == Program::Dorvik) host_->CloseWhileHeld();
    postedCloseAt_ = now;
    closeNow_ = "posted";
    ended_ = true;
  }
  // The close set when the station-lost warning had no operator to answer it.
  if (closeAt_ >= 0 && now >= closeAt_ && !ended_) {
    closeNow_ = "wm-close";
    ended_ = true;
  }
  StepHolds(false);
  // The condition handed to Sample holds only when the host holds nothing, the untimed period has
  // passed, and no disk faults are on.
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
  // Resources are read at most once a second and recorded only when both readings are positive.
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

// Actions are ordered by time. Each fires once its offset has passed, and several due in the same
// pass fire in order. The loop stops early once the session has ended. Returns true when the
// episode ran its full length.
bool Side::RunEpisode(const Episode& episode, int number) {
  // The runner's host plays chaotic only outside the gateway; behind it, the central host does.
  host_->SetChaotic(episode.chaoticHost && !mqttSession_);
  host_->SetSameText(episode.sameText);
  if (central_) central_->SetChaotic(episode.chaoticHost);
  plan_ = Cat("session ", session_, " episode ", number, mqttSession_ ? " behind the gateway" : "",
              (episode.chaoticHost ? " (chaotic host)" : " (prompt host)"), ":");
  // Kept so that a violation report can show the last episode's plan.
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

// Allows 3 s for the scrape; nullopt when the scrape fails or the line has no series.
std::optional<double> Side::CountedSent(int line) {
  auto body = Scrape(metricsPort_, 3000);
  if (!body) return std::nullopt;
  const char* metric = options_.program == Program::Rovan ? "rovan_line_sent_bytes_total" : "dorvik_station_sent_bytes_total";
  return MetricForLine(*body, metric, hardware_->LineNames()[size_t(line)]);
}

// The count before is taken once what was on its way before the hold has
// arrived; nothing leaves the line after that until the release.
void Side::StepHolds(bool releaseAll) {
  double now = now_();
  for (auto it = holds_.begin(); it != holds_.end();) {
    std::string name = hardware_->LineNames()[size_t(it->line)];
    // On a full release the count is not taken, and -2 marks that no count exists, so the release
    // skips the comparison.
    if (it->counted == -1 && (now >= it->measureAt || releaseAll)) {
      auto counted = releaseAll ? std::nullopt : CountedSent(it->line);
      it->counted = counted ? *counted : -2;
      it->carried = hardware_->Carried(it->line);
      it->fromMicros = WallMicros();
      // Only a failed scrape is recorded; a forced release has no count to miss.
      if (!counted && !releaseAll) recorder_.Add("runner", EventKind::Fault, 0, "", "", Cat("no count of ", name, " on /metrics"));
    }
    // A hold stays in place until it is due, unless every hold is being released.
    if (now < it->until && !releaseAll) {
      ++it;
      continue;
    }
    if (it->counted >= 0) {
      auto counted = CountedSent(it->line);
      uint64_t carried = hardware_->Carried(it->line) - it->carried;
      if (counted) {
        // The value is the growth of the metric while held, and the count is the bytes the
        // hardware carried: a count of 1200 before and after gives 0.
        recorder_.Add("runner", EventKind::LineHeld, 0, "", "", Cat(name, " on /metrics"), *counted - it->counted, static_cast<int>(carried));
      }
      // The window is kept for CheckCaptures to compare with the capture files after the close.
      heldWindows_.push_back({name, it->fromMicros, WallMicros(), carried});
    }
    hardware_->HoldOutput(it->line, false);
    recorder_.Add("runner", EventKind::Fault, 0, "", "", Cat("output of ", name, " released"));
    it = holds_.erase(it);
  }
}

// What the capture lists as sent on a held line while it was held.
void Side::CheckCaptures() {
  if (heldWindows_.empty()) return;
  std::vector<tools::capture::CapturedChunk> sent;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(CaptureFolder(), error)) {
    auto file = tools::capture::ReadCaptureFile(entry.path().string());
    for (auto& chunk : file.chunks) {
      if (chunk.direction == tools::capture::ChunkDirection::Sent) sent.push_back(std::move(chunk));
    }
  }
  for (const auto& window : heldWindows_) {
    size_t bytes = 0;
    for (const auto& chunk : sent) {
      if (Lower(chunk.line).find(Lower(window.line)) != std::string::npos && chunk.unixMicros >= window.fromMicros &&
          chunk.unixMicros <= window.toMicros) {
        bytes += chunk.bytes.size();
      }
    }
    recorder_.Add("runner", EventKind::LineHeld, 0, "", "", Cat(window.line, " in the capture"), double(bytes), static_cast<int>(window.carried));
  }
  heldWindows_.clear();
}

// Ends the chaos: hosts turned prompt, pending MQTT restarts carried out, holds released, faults
// cleared, terminals switched on. Then it ticks for up to 60 s until everything has been quiet for
// more than 3 s.
void Side::Drain() {
  host_->SetChaotic(false);
  host_->SetSameText(false);
  if (central_) central_->SetChaotic(false);
  if (central_) central_->Disarm();
  RestoreMqtt();
  StepHolds(true);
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
      // Reading the history is costlier, so the hand-over is checked only every 0.25 s.
      handedOver = !AwaitingHandOver();
    }
    bool quiet = hardware_->Quiet() && !host_->Holding() && handedOver;
    // Behind the gateway: it is back online after the last restart, the
    // central host has every request settled, every terminal its outcome.
    if (central_) {
      // The gateway must have come online after its last start, so a restart still in progress
      // does not count as quiet.
      quiet = quiet && central_->GatewayOnlineAt() > lastMqttStart_ && !central_->Holding() && !AwaitingOutcome();
    }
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
  // Tokens the program sent but the host has not received; any sent less than 45 s ago keeps the
  // drain waiting.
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

// The host keeps reading while the program closes: its close echo is
// stamped as it comes, and a request file written after it is seen.
std::optional<std::string> Side::WaitEndWatching(double seconds) {
  double until = now_() + seconds;
  while (now_() < until) {
    if (auto status = process_->Ended()) return status;
    host_->Collect();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return process_->Ended();
}

void Side::Close(const std::string& how) {
  // The host posted the close itself, so the time is measured from then. The program is killed if
  // it outlives 10 s, and the block below is then skipped.
  if (how == "posted") {
    // The host posted it already: timed from then, before anything else.
    auto status = WaitEndWatching(10);
    double took = now_() - postedCloseAt_;
    recorder_.Add("runner", EventKind::Exited, 0, "", "",
                  status ? *status : Cat("still running after 10 s, then ", process_->Kill()), took);
    host_->Collect();
  }
  // Holds are released and the bounded clients joined before the close, so the runner asks for it
  // with nothing of its own still pending.
  StepHolds(true);
  for (auto& client : clients_) client.join();
  clients_.clear();
  if (!process_->Ended()) {
    recorder_.Add("runner", EventKind::CloseAsked, 0, "", "", how);
    double asked = now_();
    if (how == "sigterm") {
      process_->Signal(SIGTERM);
    } else {
      host_->Post(platform::kWmClose, 0, 0);
      // The close is followed at once by three more host messages, so the program gets them while
      // it is closing.
      if (how == "wm-close-burst") {
        host_->Post(platform::kWmHost, 0, 1);
        host_->Post(platform::kWmHost, 0, 0);
        host_->Post(platform::kWmHost, 0, 12);
      }
    }
    auto status = WaitEndWatching(10);
    double took = now_() - asked;
    host_->Collect();
    if (status) {
      recorder_.Add("runner", EventKind::Exited, 0, "", "", *status, took);
    } else {
      recorder_.Add("runner", EventKind::Exited, 0, "", "", Cat("still running after 10 s, then ", process_->Kill()), took);
    }
  }
  // What the program wrote just before it ended still belongs to this session.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  host_->Collect();
  // Background clients are stopped only after the close, so the close meets them still at work.
  StopBackgroundClients();
  // A final sample, with the condition always false, closes the session's line records.
  hardware_->Sample(recorder_, [] { return false; });
  CheckCaptures();
  for (const auto& report : SanitizerReports(Output())) recorder_.Add("runner", EventKind::Sanitizer, 0, "", "", report);
  // The gateway and broker go last, after the program they served has ended.
  EndMqtt();
}

void Side::Judge() {
  Rules rules;
  // Dorvik gets an answer limit of 15 and no failure text.
  if (options_.program == Program::Dorvik) {
    rules.answerLimit = 15;
    rules.failureText = false;
  }
  rules.centralHost = mqttSession_;
  auto events = history_.Session(Name(), session_);
  for (const auto& e : events) {
    if (e.kind == EventKind::RequestSent) ++totals_.requests;
    if (e.kind == EventKind::TerminalAnswer) ++totals_.answers;
  }
  auto violations = chaos::Judge(events, rules);
  totals_.violations += static_cast<int>(violations.size());
  // On violations, everything for each named token is printed, the whole session is written to a
  // file and the context is shown. A passing session's outputs are removed instead. Either way the
  // session's events are then dropped from the history.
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
    if (mqttSession_) std::cout << "  broker and gateway (output, state): " << MqttFolder() << std::endl;
  } else {
    std::filesystem::remove(Output());
    std::filesystem::remove(Cat(options_.root, "/out/lsan-", session_, ".supp"));
    std::error_code error;
    std::filesystem::remove_all(CaptureFolder(), error);
    std::filesystem::remove_all(MqttFolder(), error);
  }
  history_.Forget(Name(), session_);
}

void Side::Run() {
  Prepare();
  double end = now_() + options_.seconds;
  Layout layout = hardware_->GetLayout();
  // A new session starts only while more than 5 s of the run remain.
  while (now_() < end - 5) {
    ended_ = false;
    closeNow_.clear();
    // A session on a display, where the station-lost warning waits for the
    // operator (drawn whether or not Xvfb is there, so a seed plans the same).
    layout.display = watchdog_ && options_.program == Program::Dorvik && planRng_.Chance(0.4);
    // With other classes, 4 in 10 sessions run behind the MQTT gateway.
    mqttSession_ = mqtt_ && (options_.classes.size() == 1 || planRng_.Chance(0.4));
    if (mqttSession_) {
      layout.display = false;
      ++totals_.behindGateway;
      if (options_.verbose) {
        std::lock_guard guard(g_print);
        std::cout << "chaos: " << Name() << ": session " << session_ + 1 << " behind the MQTT gateway" << std::endl;
      }
    }
    displaySession_ = layout.display && !display_.empty();
    layoutDisplay_ = layout.display;
    if (StartProgram()) {
      // Between 3 and 10 episodes, fewer if the session ends first or the run's time runs out.
      int episodes = planRng_.Range(3, 10);
      for (int number = 1; number <= episodes && !ended_ && now_() < end; ++number) {
        Episode episode = PlanEpisode(planRng_, layout, SessionClasses(), nextToken_);
        ++totals_.scenarios;
        RunEpisode(episode, number);
      }
      // Drawn even when another close is used below, so the draws that follow stay the same for a
      // seed.
      std::string finalClose = PlanFinalClose(planRng_, SessionClasses());
      // Close paths in order: the program already ended by itself, an action asked for a close, a
      // display warning's close is still due, or a drain followed by the planned close.
      if (process_->Ended() && closeNow_ != "posted") {
        recorder_.Add("runner", EventKind::SessionEnd, 0, "", "", "closed");
        Close("");
      } else if (!closeNow_.empty()) {
        recorder_.Add("runner", EventKind::SessionEnd, 0, "", "", "closed");
        Close(closeNow_);
      } else if (closeAt_ >= 0) {
        // The warning still waits: the session ends with the close due then.
        while (!ended_) {
          Tick();
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        recorder_.Add("runner", EventKind::SessionEnd, 0, "", "", "closed");
        Close(closeNow_.empty() ? "wm-close" : closeNow_);
      } else {
        Drain();
        recorder_.Add("runner", EventKind::SessionEnd, 0, "", "", ended_ ? "closed" : "drained");
        Close(closeNow_ == "posted" ? closeNow_ : finalClose);
      }
    } else {
      recorder_.Add("runner", EventKind::SessionEnd, 0, "", "", "closed");
      Close("");
    }
    ++totals_.sessions;
    Judge();
  }
  // Fault totals also count the host's misbehaviours and one per line of the fault log.
  totals_.faults += host_->misbehaviours + static_cast<int>(LinesOf(options_.root + "/faults.log"));
}

}  // namespace chaos
