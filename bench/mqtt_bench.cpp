// Benchmarks of the MQTT gateway as a real process, and of one mosquitto
// carrying many sites.
//   mqtt_bench gateway [count] [seconds]
//       a fake rovan (this program again, playing rovan's side of the local
//       contract: T<n>.Txt, 1280 0 n to its host, 1280 0 n back, R<n>.Txt)
//       served (a) by a host answering at once over the local contract and
//       (b) by rovan-dorvik-mqtt through mosquitto on 127.0.0.1 to a central
//       host answering at once: `count` requests one at a time on each; then
//       (c) all 8 ports kept busy for `seconds` on each, with the gateway's
//       CPU and peak memory
//   mqtt_bench sites [seconds] [rate] [sites...]
//       one mosquitto, each site a connection publishing requests (Poisson,
//       `rate` a second) and taking its answers from a central host of two
//       members of a shared subscription: latency, broker CPU and memory
// The work folder is under $MQTT_BENCH_DIR when set, else /tmp (the outbox
// syncs to its disk: use a folder on the disk the gateway will use).
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/sample_stats.h"
#include "platform/exchange_files.h"
#include "platform/host_messages.h"
#include "tests/support/process_cpu.h"
#include "tools/common/loopback_port.h"

// Measures the request latency and throughput of an MQTT gateway process, and of one mosquitto
// broker carrying many client connections. In `gateway` mode it starts this same executable again
// as a fake client (FakeRovan), which writes T<n>.Txt files, posts host messages and times each
// answer. That client is served first by an in-process host that answers at once. It is then
// served by the gateway binary, through a spawned mosquitto, to a CentralHost that echoes each
// request. The client reports its results back through a small text file. In `sites` mode a single
// poll loop drives many libmosquitto connections against two CentralHost members of a shared
// subscription, timing each answer from a timestamp carried inside the request; CPU is taken as
// before and after differences and memory from /proc status.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr int64_t kWmHost = platform::kWmHost;
// A port still busy after this long is freed by giveUpLate and counted as a failure.
constexpr double kProgramWaitMs = 25000;  // longer than rovan's 20 s: an answer that never comes
const std::string kPrefix = "rovan-dorvik";

// steady_clock has an arbitrary epoch, so NowMs values are meaningful only as differences between
// calls.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double NowMs() { return Ms(Clock::now().time_since_epoch()); }

// Returns the text after "<field>:" with leading blanks and tabs removed, e.g. "VmRSS:\t  5120 kB"
// gives "5120 kB". The rfind(..., 0) == 0 test is a prefix match, so the field must start the
// line. It returns "?" when no line matches, which includes a process that has gone so the file
// cannot be opened, and "" when the value is blank.
std::string ProcStatusField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      size_t begin = line.find_first_not_of(" \t", field.size() + 1);
      return begin == std::string::npos ? "" : line.substr(begin);
    }
  }
  return "?";
}

void PrintSummary(const char* label, const std::vector<double>& samples) {
  auto s = bench::Summarize(samples);
  std::printf("%-34s n=%zu median %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms\n", label, s.count, s.median, s.p90,
              s.p99, s.max);
}

// `ownGroup`: in a process group of its own, so that a wrapper and what it
// runs end together.
pid_t Spawn(const std::vector<std::string>& args, const std::string& output, const std::vector<std::string>& extraEnv = {},
            bool ownGroup = false) {
  // posix_spawnp takes non-const char*, so argv and envp point into these local copies, which must
  // outlive the call.
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopies;
  // The child inherits this process's whole environment with extraEnv appended after it;
  // HOSTMSG_DIR set by setenv earlier reaches children this way.
  for (char** e = environ; *e != nullptr; ++e) envCopies.push_back(*e);
  for (const auto& extra : extraEnv) envCopies.push_back(extra);
  std::vector<char*> envp;
  for (auto& e : envCopies) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output is opened on `output` in append mode, then duplicated onto standard error, so
  // both go to the same file; the open must come before the dup2.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (ownGroup) {
    // A process group id of 0 makes the child lead a new group with its own pid, so kill(-pid)
    // reaches a wrapper and everything it started.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // Returns 0 on spawn failure, never a negative pid.
  return spawned == 0 ? pid : 0;
}


std::string WorkFolder() {
  const char* parent = std::getenv("MQTT_BENCH_DIR");
  // An empty MQTT_BENCH_DIR counts as unset.
  std::string pattern = std::string(parent != nullptr && *parent != 0 ? parent : "/tmp") + "/rd-mqtt-bench-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place and creates a fresh folder; an empty string comes back
  // when that fails.
  char* made = mkdtemp(pattern.data());
  return made != nullptr ? made : "";
}

// mosquitto on a free 127.0.0.1 port, logging warnings and errors only (a
// log line per message would be the broker's main work).
class Broker {
 public:
  // Writes the config, starts the broker and then tries to connect every 10 ms, at most 500 times
  // (about 5 s). It returns whether or not the broker came up.
  explicit Broker(const std::string& folder) : folder_(folder) {
    std::filesystem::create_directories(folder);
    port_ = tools::FreeLoopbackPort();
    std::ofstream config(folder + "/mosquitto.conf");
    config << "listener " << port_ << " 127.0.0.1\n"
           << "persistence false\n"
           << "log_dest file " << folder << "/mosquitto.log\n"
           << "log_type error\nlog_type warning\n"
           << "max_connections -1\n"
           << "allow_anonymous true\n";
    // Nagle's algorithm stays on only when MQTT_BENCH_NAGLE is set, matching the client options
    // below.
    if (std::getenv("MQTT_BENCH_NAGLE") == nullptr) config << "set_tcp_nodelay true\n";
    // mosquitto started as root otherwise switches to another user; this keeps it as root, so it
    // can still write into the work folder.
    if (geteuid() == 0) config << "user root\n";
    config.close();
    pid_ = Spawn({"/usr/sbin/mosquitto", "-c", folder + "/mosquitto.conf"}, folder + "/mosquitto.out");
    for (int i = 0; i < 500 && !Accepts(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Broker() {
    // pid_ is 0 when the spawn failed, and then there is nothing to stop or reap.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }

 private:
  bool Accepts() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return accepted;
  }
  std::string folder_;
  int port_ = 0;
  pid_t pid_ = 0;
};

// ---------------------------------------------------------------------------
// The fake rovan: this program run again with ROVAN_HOME set, so that its
// host finds its folder as it finds rovan's (from the announcing process's
// environment).

// "T3.Txt" ("literal" + std::to_string() trips GCC 12's -Wrestrict at -O3).
std::string Numbered(const char* before, int64_t n, const char* after = "") {
  char text[48];
  // For example, Numbered("T", 3, ".Txt") gives "T3.Txt"; snprintf truncates rather than overflows
  // if the text exceeds 47 characters.
  std::snprintf(text, sizeof text, "%s%lld%s", before, static_cast<long long>(n), after);
  return text;
}

std::string Head(int port) {
  char text[16];
  // Port 5 gives "KT   005"; the port is zero-padded to three digits.
  std::snprintf(text, sizeof text, "KT   %03d", port);
  return text;
}

// Announces itself to `host` with its pid in both parameters, which ServeLocally recognises as
// wParam == lParam > 12. It then runs `count` requests one at a time on port 1 when count > 0, or
// else keeps ports 1..ports busy for `seconds`. It tells the host to close and writes its
// failures, elapsed ms and latencies to `out`, returning 1 only if its own socket cannot bind.
int FakeRovan(int64_t host, int ports, int count, double seconds, const std::string& out) {
  std::string exchange = std::string(std::getenv("ROVAN_HOME")) + "/TXT";
  std::string error;
  auto own = platform::HostMessageSocket::Bind(getpid(), error);
  if (!own) {
    std::fprintf(stderr, "fake rovan: %s\n", error.c_str());
    return 1;
  }
  platform::PostHostMessage(host, {kWmHost, getpid(), getpid()});
  std::vector<double> latencies;
  int failures = 0;
  uint64_t seq = 0;
  struct Port {
    bool busy = false;
    std::string expected;
    Clock::time_point sent;
  };
  // Indexed by port number 1..ports; slot 0 is unused.
  std::vector<Port> state(static_cast<size_t>(ports) + 1);
  auto issue = [&](int port) {
    // Each request gets a fresh tag S<seq>, so a late answer to an abandoned request never matches
    // p.expected.
    std::string tag = Numbered("S", static_cast<int64_t>(++seq));
    Port& p = state[static_cast<size_t>(port)];
    p.expected = "OK " + tag;
    p.sent = Clock::now();
    p.busy = true;
    platform::HandOverLines(exchange, Numbered("T", port, ".Txt"), {Head(port), tag, "0012 04 00001"});
    // A failed post counts as a failure, but the port stays busy until an answer comes or
    // giveUpLate frees it.
    if (!platform::PostHostMessage(host, {kWmHost, 0, port})) ++failures;
  };
  // Takes the notices that came; true when one ended a request.
  auto take = [&](double waitMs) {
    // Waits at most waitMs for the socket, then drains every queued message. It returns the ports
    // whose answer file's header and second line matched the pending request, and an empty list on
    // timeout.
    pollfd fd{own->Fd(), POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(waitMs)) <= 0) return std::vector<int>{};
    std::vector<int> done;
    for (const auto& m : own->ReceiveAll({})) {
      if (m.message != kWmHost || m.wParam != 0 || m.lParam < 1 || m.lParam > ports) continue;
      int port = static_cast<int>(m.lParam);
      Port& p = state[static_cast<size_t>(port)];
      auto lines = platform::ReadLines(exchange, Numbered("R", port, ".Txt"));
      // An answer to an earlier request (one given up on) is no answer.
      if (!p.busy || !lines || lines->size() < 2 || (*lines)[0] != Head(port) || (*lines)[1] != p.expected) continue;
      latencies.push_back(Ms(Clock::now() - p.sent));
      p.busy = false;
      done.push_back(port);
    }
    return done;
  };
  // Frees every port pending longer than kProgramWaitMs and counts one failure for each.
  auto giveUpLate = [&]() {
    for (int port = 1; port <= ports; ++port) {
      Port& p = state[static_cast<size_t>(port)];
      if (p.busy && Ms(Clock::now() - p.sent) > kProgramWaitMs) {
        p.busy = false;
        ++failures;
      }
    }
  };
  auto start = Clock::now();
  if (count > 0) {
    // Sequential mode waits for each answer or its give-up before the next request, with a 2 ms
    // pause between requests.
    for (int i = 0; i < count; ++i) {
      issue(1);
      while (state[1].busy) {
        take(50);
        giveUpLate();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  } else {
    // Load mode reissues a port only before `end` and stops once every port is idle. The run and
    // its elapsed time therefore include the last answers, or up to kProgramWaitMs more for ones
    // that never come.
    auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (int port = 1; port <= ports; ++port) issue(port);
    while (true) {
      for (int port : take(50)) {
        if (Clock::now() < end) issue(port);
      }
      giveUpLate();
      bool busy = false;
      for (int port = 1; port <= ports; ++port) busy |= state[static_cast<size_t>(port)].busy;
      if (!busy) break;
    }
  }
  double elapsed = Ms(Clock::now() - start);
  platform::PostHostMessage(host, {platform::kWmClose, 0, 0});
  // The first line is "failures elapsedMs", followed by one latency in ms per line; ReadFakeResult
  // reads this back.
  std::ofstream file(out);
  file << failures << ' ' << elapsed << '\n';
  for (double l : latencies) file << l << '\n';
  return 0;
}

struct FakeResult {
  std::vector<double> latencies;
  int failures = 0;
  double elapsedMs = 0;
};

// A missing or empty file gives zero failures, zero elapsed time and no latencies.
FakeResult ReadFakeResult(const std::string& out) {
  FakeResult result;
  std::ifstream file(out);
  file >> result.failures >> result.elapsedMs;
  double l;
  while (file >> l) result.latencies.push_back(l);
  return result;
}

pid_t StartFake(const std::string& root, int64_t host, int ports, int count, double seconds, const std::string& out) {
  // The child is this same executable, started in fake-rovan mode with the five arguments main
  // expects (argc == 7). Its exchange folder is ROVAN_HOME/TXT, i.e. root/home/TXT.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  return Spawn({self, "fake-rovan", std::to_string(host), std::to_string(ports), std::to_string(count),
                std::to_string(seconds), out},
               root + "/fake.log", {"ROVAN_HOME=" + root + "/home"});
}

// (a) A host answering at once over the local contract, as the gateway would
// with the answer in hand: reads T<n>.Txt, writes R<n>.Txt (renamed into
// place, as the gateway writes it), posts 1280 0 n.
FakeResult ServeLocally(const std::string& root, int ports, int count, double seconds) {
  std::string exchange = root + "/home/TXT";
  // This process's pid serves as its host handle, which the fake is told to post to.
  int64_t handle = getpid();
  std::string error;
  auto mailbox = platform::HostMessageSocket::Bind(handle, error);
  std::string out = root + "/local.out";
  pid_t fake = StartFake(root, handle, ports, count, seconds, out);
  int64_t program = 0;
  while (true) {
    pollfd fd{mailbox->Fd(), POLLIN, 0};
    poll(&fd, 1, 50);
    for (const auto& m : mailbox->ReceiveAll({})) {
      // The announce message carries the program's handle, which answers are then posted to; ports
      // outside 1..8 are ignored.
      if (m.message == kWmHost && m.wParam > 12 && m.wParam == m.lParam) program = m.wParam;
      if (m.message != kWmHost || m.wParam != 0 || m.lParam < 1 || m.lParam > 8) continue;
      auto lines = platform::ReadLines(exchange, Numbered("T", m.lParam, ".Txt"));
      if (!lines || lines->size() < 2) continue;
      // The answer keeps the request's header line and turns the tag into "OK <tag>", which is
      // what the fake compares against.
      platform::ReplaceLines(exchange, Numbered("R", m.lParam, ".Txt"), {(*lines)[0], std::string("OK ").append((*lines)[1])});
      platform::PostHostMessage(program, {kWmHost, 0, m.lParam});
    }
    // The loop ends only once the fake has exited; it is checked after each 50 ms poll.
    if (waitpid(fake, nullptr, WNOHANG) == fake) break;
  }
  return ReadFakeResult(out);
}

// ---------------------------------------------------------------------------
// A central host that answers every request at once, its answer line made of
// the request's second line.

class CentralHost {
 public:
  CentralHost(int port, const std::string& clientId, const std::vector<std::string>& subscriptions)
      : subscriptions_(subscriptions) {
    // Clean session is on. Subscriptions are made in the connect callback, so they are renewed on
    // every reconnect.
    mosq_ = mosquitto_new(clientId.c_str(), true, this);
    if (std::getenv("MQTT_BENCH_NAGLE") == nullptr) mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* self, int rc) {
      if (rc != 0) return;
      for (const auto& s : static_cast<CentralHost*>(self)->subscriptions_) mosquitto_subscribe(m, nullptr, s.c_str(), 1);
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* message) {
      static_cast<CentralHost*>(self)->OnMessage(message);
    });
    mosquitto_connect(mosq_, "127.0.0.1", port, 30);
    // Callbacks run on libmosquitto's own network thread, which is why the counters below are
    // atomic.
    mosquitto_loop_start(mosq_);
  }
  ~CentralHost() {
    // Disconnecting first lets loop_stop(false) see the thread end by itself before destroy frees
    // the handle.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }
  std::atomic<int> answered{0}, expired{0}, errors{0};
  std::atomic<bool> gatewayOnline{false};

 private:
  // Dispatches by topic suffix. State, expiry and error notices update the counters, and each
  // request gets an answer published back at once.
  void OnMessage(const mosquitto_message* message) {
    std::string topic = message->topic;
    std::string payload(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
    auto endsWith = [&](const std::string& suffix) {
      return topic.size() >= suffix.size() && topic.compare(topic.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (endsWith("/gateway/state")) {
      // The quoted match keeps {"state":"offline"} from counting as online, since "offline" never
      // has a quote right before "online".
      gatewayOnline = payload.find("\"online\"") != std::string::npos;
    } else if (endsWith("/expired")) {
      ++expired;
    } else if (endsWith("/gateway/errors")) {
      ++errors;
    } else if (endsWith("/request")) {
      Json request = Json::parse(payload, nullptr, false);
      // Parsing without exceptions; malformed requests or those with fewer than two lines are
      // dropped unanswered.
      if (request.is_discarded() || !request.contains("lines") || request["lines"].size() < 2) return;
      Json answer = {{"id", request["id"]}, {"lines", {"OK " + request["lines"][1].get<std::string>()}}};
      std::string text = answer.dump();
      // Removes the 8 characters of "/request" and appends "/answer", e.g. a/b/c/d/e/request
      // becomes a/b/c/d/e/answer.
      std::string to = topic.substr(0, topic.size() - 8) + "/answer";
      mosquitto_publish(mosq_, nullptr, to.c_str(), static_cast<int>(text.size()), text.data(), 1, false);
      ++answered;
    }
  }
  mosquitto* mosq_ = nullptr;
  std::vector<std::string> subscriptions_;
};

// Polls every 10 ms and returns true as soon as done() holds, or false once `ms` has passed.
bool WaitFor(const std::function<bool()>& done, double ms) {
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void PrintRate(const char* label, const FakeResult& result) {
  // For example, 12000 answers in 10000 ms give 1200 requests a second; an elapsed time of 0 gives
  // a rate of 0.
  double rate = result.elapsedMs > 0 ? static_cast<double>(result.latencies.size()) * 1000.0 / result.elapsedMs : 0;
  std::printf("%-34s %zu answered in %.2f s: %.0f requests/s, %d without an answer\n", label, result.latencies.size(),
              result.elapsedMs / 1000.0, rate, result.failures);
}

int GatewayBench(int count, double seconds) {
  std::string root = WorkFolder();
  // A private 0700 message folder is exported before any socket is bound, so the host, the fake
  // and the gateway all inherit the same HOSTMSG_DIR.
  std::filesystem::create_directories(root + "/msg");
  chmod((root + "/msg").c_str(), 0700);
  setenv("HOSTMSG_DIR", (root + "/msg").c_str(), 1);
  std::vector<std::string> stations;
  // The lines written are "1  Com1" through "8  Com8".
  for (int line = 1; line <= 8; ++line) stations.push_back(std::to_string(line) + "  Com" + std::to_string(line));
  platform::WriteLines(root + "/home/TXT", "基站.Txt", stations);
  std::printf("work folder %s; %d requests one at a time, then 8 ports busy for %.0f s\n", root.c_str(), count, seconds);

  // (a) local host.
  FakeResult localOne = ServeLocally(root, 1, count, 0);
  PrintSummary("(a) local host, one at a time", localOne.latencies);
  // A count of 0 puts the fake in load mode across 8 ports.
  FakeResult localMany = ServeLocally(root, 8, 0, seconds);
  PrintRate("(a) local host, 8 ports", localMany);
  PrintSummary("(a) local host, 8 ports", localMany.latencies);

  // (b) through the gateway and mosquitto.
  Broker broker(root + "/broker");
  std::string site = "bench";
  std::string base = kPrefix + "/" + site;
  CentralHost central(broker.Port(), "bench-central", {base + "/+/+/+/request", base + "/+/+/+/expired", base + "/gateway/#"});
  // The same number is given to the gateway as --handle and to the fake as its host.
  int64_t handle = 1000000000 + getpid();
  // MQTT_BENCH_WRAP="strace -f -tt -T -o /tmp/gw.trace": to see where the time goes.
  std::vector<std::string> command;
  if (const char* wrap = std::getenv("MQTT_BENCH_WRAP")) {
    // The wrapper is split on whitespace only, with no quoting, and its words go before the
    // gateway command.
    std::istringstream words(wrap);
    for (std::string word; words >> word;) command.push_back(word);
  }
  for (std::string arg : {std::string(MQTT_GATEWAY_BINARY), std::string("--broker"), "mqtt://127.0.0.1:" + std::to_string(broker.Port()),
                          std::string("--site"), site, std::string("--state"), root + "/state", std::string("--handle"),
                          std::to_string(handle)}) {
    command.push_back(arg);
  }
  // Started in its own process group, so kill(-gateway) below also ends a wrapper.
  pid_t gateway = Spawn(command, root + "/gateway.log", {}, true);
  // CentralHost sets gatewayOnline when a state message containing "online" arrives on the
  // gateway's state topic.
  if (!WaitFor([&] { return central.gatewayOnline.load(); }, 10000)) {
    std::fprintf(stderr, "the gateway did not come online (see %s/gateway.log)\n", root.c_str());
    kill(-gateway, SIGKILL);
    waitpid(gateway, nullptr, 0);
    return 1;
  }
  std::string out = root + "/mqtt.out";
  pid_t fake = StartFake(root, handle, 1, count, 0, out);
  waitpid(fake, nullptr, 0);
  FakeResult mqttOne = ReadFakeResult(out);
  PrintSummary("(b) gateway + mosquitto, one at a time", mqttOne.latencies);
  auto a = bench::Summarize(localOne.latencies);
  auto b = bench::Summarize(mqttOne.latencies);
  // These are differences between the two runs' medians and p99s, not per-request differences.
  std::printf("added by the gateway path: median %.3f ms, p99 %.3f ms (goal: median < 2 ms); %d without an answer\n",
              b.median - a.median, b.p99 - a.p99, mqttOne.failures);

  // (c) throughput.
  double gatewayCpu = testing_support::ProcessCpuSeconds(gateway);
  double brokerCpu = testing_support::ProcessCpuSeconds(broker.Pid());
  double ownCpu = testing_support::ProcessCpuSeconds(getpid());
  fake = StartFake(root, handle, 8, 0, seconds, out);
  waitpid(fake, nullptr, 0);
  FakeResult mqttMany = ReadFakeResult(out);
  double wall = mqttMany.elapsedMs / 1000.0;
  gatewayCpu = testing_support::ProcessCpuSeconds(gateway) - gatewayCpu;
  brokerCpu = testing_support::ProcessCpuSeconds(broker.Pid()) - brokerCpu;
  ownCpu = testing_support::ProcessCpuSeconds(getpid()) - ownCpu;
  PrintRate("(c) gateway + mosquitto, 8 ports", mqttMany);
  PrintSummary("(c) gateway + mosquitto, 8 ports", mqttMany.latencies);
  // The CPU per request divides by at least 1, so a run with no answers does not divide by zero.
  std::printf("(c) CPU over the run: gateway %.0f %% of one core (%.3f ms a request), mosquitto %.0f %%, central host "
              "(this process) %.0f %%\n",
              100 * gatewayCpu / wall, 1000 * gatewayCpu / std::max<double>(1, static_cast<double>(mqttMany.latencies.size())),
              100 * brokerCpu / wall, 100 * ownCpu / wall);
  std::printf("(c) gateway memory: VmRSS %s, VmHWM %s (goal: >= 1000 requests/s)\n",
              ProcStatusField(gateway, "VmRSS").c_str(), ProcStatusField(gateway, "VmHWM").c_str());
  std::printf("central host: %d answered, %d expired, %d errors\n", central.answered.load(), central.expired.load(),
              central.errors.load());

  int status = 0;
  // A non-blocking reap. If the gateway has already exited, the folder is kept and the benchmark
  // fails.
  bool ended = waitpid(gateway, &status, WNOHANG) == gateway;
  if (ended) {
    std::printf("the gateway ended during the run (%s %d): its log and state are kept in %s\n",
                WIFSIGNALED(status) ? "signal" : "exit status", WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status),
                root.c_str());
    return 1;
  }
  kill(gateway, SIGTERM);
  // A wrapper (strace) may not pass the stop on: then it and the gateway end.
  if (!WaitFor([&] { return waitpid(gateway, nullptr, WNOHANG) == gateway; }, 10000)) {
    kill(-gateway, SIGKILL);
    waitpid(gateway, nullptr, 0);
  }
  // Setting MQTT_BENCH_KEEP keeps the logs, state and broker files.
  if (std::getenv("MQTT_BENCH_KEEP") == nullptr) std::filesystem::remove_all(root);
  return 0;
}

// ---------------------------------------------------------------------------
// Many sites on one broker. Each site is one connection, as its gateway's,
// all driven by one thread polling their sockets.

struct Site {
  // The latencies and measuring pointers lead to RunSites' locals and are shared by all sites.
  // Message callbacks run inside mosquitto_loop_read on the polling thread, so these are touched
  // by one thread only. nextMs is the NowMs time of the site's next publish.
  mosquitto* mosq = nullptr;
  int index = 0;
  bool connected = false;
  double nextMs = 0;
  std::string requestTopic;
  std::vector<double>* latencies = nullptr;
  bool* measuring = nullptr;
};

std::string SentTag(double sentMs, int index) {
  char text[64];
  // For example, sentMs 12345.678 at site 7 gives "T12345.678/7".
  std::snprintf(text, sizeof text, "T%.3f/%d", sentMs, index);
  return text;
}

std::string SiteRequest(int index, uint64_t n, double sentMs) {
  // As large as a real request: id, program, line, terminal, code, lines, times.
  Json json = {{"id", "5be1c0de7a9f4e21-" + std::to_string(n)},
               {"program", "rovan"},
               {"line", "Com1"},
               {"terminal", "001"},
               {"code", "KT  "},
               {"lines", {"KT   001", SentTag(sentMs, index), "0012 04 00001"}},
               {"received", "2026-12-14T02:05:00.123Z"},
               {"deadline", "2026-12-14T02:05:18.123Z"}};
  return json.dump();
}

struct SitesResult {
  int sites = 0;
  bool allConnected = false;
  double connectSeconds = 0;
  std::vector<double> latencies;
  size_t sent = 0;
  double brokerCpu = 0, ownCpu = 0, wall = 0;
  std::string rss, hwm;
};

SitesResult RunSites(const std::string& root, int siteCount, double seconds, double rate) {
  SitesResult result;
  result.sites = siteCount;
  Broker broker(root + "/broker-" + std::to_string(siteCount));
  // Within a $share group, each matching request goes to just one of the two central hosts.
  std::string group = "$share/central/" + kPrefix + "/+/+/+/+/request";
  CentralHost first(broker.Port(), "central-1", {group});
  CentralHost second(broker.Port(), "central-2", {group});
  // A fixed pause for both hosts to connect and subscribe; their subscriptions are not confirmed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::vector<Site> sites(static_cast<size_t>(siteCount));
  bool measuring = false;
  // The fixed seed repeats the same publish schedule on every run. The exponential gaps have a
  // mean of 1/rate seconds, e.g. 500 ms at a rate of 2.
  std::mt19937_64 random(42);
  std::exponential_distribution<double> gap(rate);
  auto connectStart = Clock::now();
  for (int i = 0; i < siteCount; ++i) {
    Site& site = sites[static_cast<size_t>(i)];
    site.index = i;
    site.latencies = &result.latencies;
    site.measuring = &measuring;
    std::string id = "rovan-dorvik-mqtt-site" + std::to_string(i);
    site.requestTopic = kPrefix + "/site" + std::to_string(i) + "/rovan/Com1/001/request";
    // Clean session is off, with a per-site id. `&site` points into `sites`, which is never
    // resized after this, so the pointer stays valid.
    site.mosq = mosquitto_new(id.c_str(), false, &site);
    if (std::getenv("MQTT_BENCH_NAGLE") == nullptr) mosquitto_int_option(site.mosq, MOSQ_OPT_TCP_NODELAY, 1);
    std::string will = kPrefix + "/site" + std::to_string(i) + "/gateway/state";
    // If the connection drops, the broker publishes this retained offline state; 20 is the
    // payload's length.
    mosquitto_will_set(site.mosq, will.c_str(), 20, "{\"state\":\"offline\"}", 1, true);
    mosquitto_connect_callback_set(site.mosq, [](mosquitto* m, void* self, int rc) {
      Site* site = static_cast<Site*>(self);
      if (rc != 0) return;
      site->connected = true;
      std::string base = kPrefix + "/site" + std::to_string(site->index);
      mosquitto_subscribe(m, nullptr, (base + "/+/+/+/answer").c_str(), 1);
      // 18 is the length of the retained online payload.
      mosquitto_publish(m, nullptr, (base + "/gateway/state").c_str(), 18, "{\"state\":\"online\"}", 1, true);
    });
    mosquitto_message_callback_set(site.mosq, [](mosquitto*, void* self, const mosquitto_message* message) {
      Site* site = static_cast<Site*>(self);
      std::string payload(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
      Json answer = Json::parse(payload, nullptr, false);
      if (answer.is_discarded() || !answer.contains("lines") || answer["lines"].empty()) return;
      std::string line = answer["lines"][0].get<std::string>();  // "OK T<sent ms>/<site>"
      // Skipping "OK T" leaves "12345.678/7"; atof stops at the '/' and returns the send time.
      double sent = std::atof(line.c_str() + 4);
      if (*site->measuring) site->latencies->push_back(NowMs() - sent);
    });
    // No loop thread is started for sites; every read, write and keepalive for them happens inside
    // `pass`.
    mosquitto_connect(site.mosq, "127.0.0.1", broker.Port(), 30);
  }

  uint64_t n = 0;
  // Each round publishes for the sites that are due and finds the earliest next publish. It polls
  // every socket, asking for POLLOUT only when libmosquitto has output queued, then reads and
  // writes the ready sockets. Keepalive and retry work runs once a second.
  auto pass = [&](double untilMs, bool publish) {
    std::vector<pollfd> fds(sites.size());
    double lastMisc = NowMs();
    while (NowMs() < untilMs) {
      double now = NowMs();
      double next = untilMs;
      for (size_t i = 0; i < sites.size(); ++i) {
        Site& site = sites[i];
        if (publish && site.connected && site.nextMs <= now) {
          std::string payload = SiteRequest(site.index, ++n, now);
          mosquitto_publish(site.mosq, nullptr, site.requestTopic.c_str(), static_cast<int>(payload.size()),
                            payload.data(), 1, false);
          // Only requests sent in the measured window are counted, but answers are timed whenever
          // `measuring` is set.
          if (measuring) ++result.sent;
          site.nextMs = now + 1000 * gap(random);
        }
        if (publish) next = std::min(next, site.nextMs);
        fds[i] = {mosquitto_socket(site.mosq), static_cast<short>(POLLIN | (mosquitto_want_write(site.mosq) ? POLLOUT : 0)), 0};
      }
      // The poll waits until the next publish, or at most 100 ms; without publishing, `next` stays
      // at untilMs, so it wakes every 100 ms.
      int wait = static_cast<int>(std::clamp(next - now, 0.0, 100.0));
      poll(fds.data(), fds.size(), wait);
      for (size_t i = 0; i < sites.size(); ++i) {
        // Errors and hang-ups go to loop_read so that libmosquitto notices the lost connection.
        if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) mosquitto_loop_read(sites[i].mosq, 1);
        if (fds[i].revents & POLLOUT) mosquitto_loop_write(sites[i].mosq, 1);
      }
      if (NowMs() - lastMisc > 1000) {
        for (auto& site : sites) mosquitto_loop_misc(site.mosq);
        lastMisc = NowMs();
      }
    }
  };
  // Connect, then two seconds of load to settle, then the measured window,
  // then three seconds for the last answers.
  double deadline = NowMs() + 60000;
  // Runs 100 ms rounds until every site has its CONNACK, or for at most 60 s.
  while (NowMs() < deadline) {
    pass(NowMs() + 100, false);
    size_t up = 0;
    for (const auto& site : sites) up += site.connected;
    if (up == sites.size()) break;
  }
  result.connectSeconds = Ms(Clock::now() - connectStart) / 1000;
  result.allConnected = true;
  for (const auto& site : sites) result.allConnected &= site.connected;
  double now = NowMs();
  // The first publishes are scheduled from the moment connecting ends, not from each site's
  // creation.
  for (auto& site : sites) site.nextMs = now + 1000 * gap(random);
  // Two seconds of unmeasured load, so that the broker and hosts settle.
  pass(NowMs() + 2000, true);
  // Broker and process CPU are sampled around the measured window only.
  double brokerCpu = testing_support::ProcessCpuSeconds(broker.Pid());
  double ownCpu = testing_support::ProcessCpuSeconds(getpid());
  auto start = Clock::now();
  measuring = true;
  pass(NowMs() + seconds * 1000, true);
  result.wall = Ms(Clock::now() - start) / 1000;
  result.brokerCpu = testing_support::ProcessCpuSeconds(broker.Pid()) - brokerCpu;
  result.ownCpu = testing_support::ProcessCpuSeconds(getpid()) - ownCpu;
  // Three seconds with no new requests, so that answers still in flight are timed.
  pass(NowMs() + 3000, false);
  measuring = false;
  // Memory is read while the broker still runs; it stops when `broker` goes out of scope after the
  // hosts.
  result.rss = ProcStatusField(broker.Pid(), "VmRSS");
  result.hwm = ProcStatusField(broker.Pid(), "VmHWM");
  for (auto& site : sites) {
    mosquitto_disconnect(site.mosq);
    mosquitto_destroy(site.mosq);
  }
  return result;
}

int SitesBench(double seconds, double rate, const std::vector<int>& counts) {
  std::string root = WorkFolder();
  std::printf("each site a connection publishing QoS 1 requests at %.2f a second (Poisson), answered by a central host\n"
              "of two members of a shared subscription; %.0f s measured a count\n",
              rate, seconds);
  // Each count gets a new broker, hosts and connections, run one after another in the same root
  // folder.
  for (int count : counts) {
    SitesResult r = RunSites(root, count, seconds, rate);
    if (!r.allConnected) std::printf("%d sites: not all connected within 60 s\n", count);
    auto s = bench::Summarize(r.latencies);
    std::printf("%5d sites (connected in %.1f s): %zu requests (%.0f/s), %zu answered; latency median %.2f ms, p90 %.2f "
                "ms, p99 %.2f ms, max %.2f ms; broker CPU %.1f %% of one core, VmRSS %s, VmHWM %s; sites and central "
                "host (this process) %.0f %%\n",
                count, r.connectSeconds, r.sent, static_cast<double>(r.sent) / r.wall, s.count, s.median, s.p90, s.p99,
                s.max, 100 * r.brokerCpu / r.wall, r.rss.c_str(), r.hwm.c_str(), 100 * r.ownCpu / r.wall);
    // Flushing shows each count's line as soon as it finishes, even when output is piped.
    std::fflush(stdout);
  }
  std::filesystem::remove_all(root);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  // A write to a closed socket then returns an error instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  // The fake client is dispatched before mosquitto_lib_init, since it uses no MQTT.
  if (mode == "fake-rovan" && argc == 7) {
    return FakeRovan(std::atoll(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5]), argv[6]);
  }
  mosquitto_lib_init();
  // The return code stays 2 for an unknown mode, after printing the usage line.
  int rc = 2;
  if (mode == "gateway") {
    // The defaults are 500 sequential requests and 10 s of load.
    rc = GatewayBench(argc > 2 ? std::atoi(argv[2]) : 500, argc > 3 ? std::atof(argv[3]) : 10);
  } else if (mode == "sites") {
    std::vector<int> counts;
    // Site counts start at argv[4], after seconds (default 20) and rate (default 1 a second).
    for (int i = 4; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts = {50, 200, 1000};
    rc = SitesBench(argc > 2 ? std::atof(argv[2]) : 20, argc > 3 ? std::atof(argv[3]) : 1, counts);
  } else {
    std::fprintf(stderr, "usage: mqtt_bench gateway [count] [seconds] | mqtt_bench sites [seconds] [rate] [sites...]\n");
  }
  mosquitto_lib_cleanup();
  return rc;
}
