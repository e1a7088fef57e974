// The gateway as a process: a real mosquitto, rovan and dorvik started by
// the gateway on simulated lines, and a central host of the test's own on
// libmosquitto that records everything the gateway publishes, with times.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mqtt-gateway/program_records.h"
#include "platform/cp936.h"
#include "platform/exchange_files.h"
#include "tests/support/child_process.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/temp_folder.h"
#include "tools/demo-host/demo_restaurant.h"
#include "tools/station-sim/station_sim_line.h"
#include "tools/terminal-sim/sim_line.h"

namespace mqtt_gateway {
namespace {

using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;
using testing_support::ChildProcess;

constexpr char kBase[] = "rovan-dorvik/s1";

std::string Topic(const std::string& program, const std::string& line, const std::string& terminal,
                  const std::string& kind) {
  return std::string(kBase) + "/" + program + "/" + line + "/" + terminal + "/" + kind;
}

// "2026-12-14T02:05:00.123Z" as milliseconds since the epoch; -1 when not so.
int64_t UnixMsOf(const std::string& text) {
  std::tm utc{};
  int millis = 0;
  if (text.size() != 24 || std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &utc.tm_year, &utc.tm_mon,
                                       &utc.tm_mday, &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &millis) != 7) {
    return -1;
  }
  utc.tm_year -= 1900;
  utc.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&utc)) * 1000 + millis;
}

int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One publication the central host received.
struct Seen {
  std::string topic, payload;
  bool retained = false;
  SteadyClock::time_point at;
  Json json;  // discarded when the payload is no JSON
  std::string Id() const { return json.is_object() && json.contains("id") ? json["id"].get<std::string>() : ""; }
  bool Under(const std::string& prefix) const { return topic.rfind(prefix, 0) == 0; }
  bool EndsWith(const std::string& kind) const {
    return topic.size() > kind.size() && topic.compare(topic.size() - kind.size(), kind.size(), kind) == 0 &&
           topic[topic.size() - kind.size() - 1] == '/';
  }
};

// A central host as small as can be: subscribes under a persistent session,
// records every publication, answers when told to.
class CentralHost {
 public:
  // Answer lines (UTF-8, after line 1) for a request; nullopt: no answer.
  using Answerer = std::function<std::optional<std::vector<std::string>>(const Seen& request)>;

  explicit CentralHost(int port) {
    static const int initialised = mosquitto_lib_init();
    (void)initialised;
    static std::atomic<int> made{0};
    std::string id = "central-" + std::to_string(getpid()) + "-" + std::to_string(++made);
    client_ = mosquitto_new(id.c_str(), false, this);
    mosquitto_connect_callback_set(client_, OnConnect);
    mosquitto_subscribe_callback_set(client_, OnSubscribe);
    mosquitto_message_callback_set(client_, OnMessage);
    mosquitto_reconnect_delay_set(client_, 1, 1, false);
    connectResult_ = mosquitto_connect(client_, "127.0.0.1", port, 30);
    mosquitto_loop_start(client_);
    answering_ = std::thread([this] { SendDueAnswers(); });
  }
  ~CentralHost() {
    stop_ = true;
    answering_.join();
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
  }
  CentralHost(const CentralHost&) = delete;
  CentralHost& operator=(const CentralHost&) = delete;

  // Connected and subscribed.
  bool Ready(int ms = 5000) {
    return connectResult_ == MOSQ_ERR_SUCCESS &&
           WaitFor([this](const std::vector<Seen>&) { return subscribed_.load() >= kPatterns; }, ms);
  }
  // Every request gets an answer `delayMs` after it arrives, once per id
  // (a repeated publication books nothing new), as a real host does.
  void AnswerEveryRequest(int delayMs, Answerer answerer) {
    std::lock_guard guard(lock_);
    answerDelayMs_ = delayMs;
    answerer_ = std::move(answerer);
  }
  void Publish(const std::string& topic, const std::string& payload) {
    mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
  }
  void Answer(const Seen& request, const std::vector<std::string>& lines) {
    std::string topic = request.topic.substr(0, request.topic.size() - std::string("request").size()) + "answer";
    Publish(topic, Json{{"id", request.Id()}, {"lines", lines}}.dump());
  }
  std::vector<Seen> All() {
    std::lock_guard guard(lock_);
    return seen_;
  }
  bool WaitFor(const std::function<bool(const std::vector<Seen>&)>& done, int ms) {
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (done(All())) return true;  // unlocked: `done` may look again
      if (SteadyClock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The first publication on `topic` from index `from` on that `match`es.
  std::optional<Seen> Await(const std::string& topic, int ms, size_t from = 0,
                            const std::function<bool(const Seen&)>& match = nullptr) {
    std::optional<Seen> found;
    WaitFor([&](const std::vector<Seen>& seen) {
      for (size_t i = from; i < seen.size(); ++i) {
        if (seen[i].topic == topic && (!match || match(seen[i]))) {
          found = seen[i];
          return true;
        }
      }
      return false;
    }, ms);
    return found;
  }
  size_t Count() {
    std::lock_guard guard(lock_);
    return seen_.size();
  }

 private:
  static constexpr int kPatterns = 3;

  static void OnConnect(mosquitto* client, void*, int result) {
    if (result != 0) return;
    const std::string patterns[kPatterns] = {std::string(kBase) + "/+/+/+/request",
                                             std::string(kBase) + "/+/+/+/expired",
                                             std::string(kBase) + "/gateway/#"};
    for (const auto& pattern : patterns) mosquitto_subscribe(client, nullptr, pattern.c_str(), 1);
  }
  static void OnSubscribe(mosquitto*, void* self, int, int, const int*) {
    ++static_cast<CentralHost*>(self)->subscribed_;
  }
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto* host = static_cast<CentralHost*>(self);
    Seen seen;
    seen.topic = message->topic;
    seen.payload.assign(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
    seen.retained = message->retain;
    seen.at = SteadyClock::now();
    seen.json = Json::parse(seen.payload, nullptr, false);
    std::lock_guard guard(host->lock_);
    host->seen_.push_back(seen);
    if (host->answerer_ && seen.EndsWith("request") && host->answered_.insert(seen.Id()).second) {
      if (auto lines = host->answerer_(seen)) {
        host->due_.push_back({seen.at + std::chrono::milliseconds(host->answerDelayMs_), seen, *lines});
      }
    }
  }
  void SendDueAnswers() {
    while (!stop_) {
      std::vector<Due> now;
      {
        std::lock_guard guard(lock_);
        for (auto at = due_.begin(); at != due_.end();) {
          if (at->at <= SteadyClock::now()) {
            now.push_back(*at);
            at = due_.erase(at);
          } else {
            ++at;
          }
        }
      }
      for (const auto& due : now) Answer(due.request, due.lines);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  struct Due {
    SteadyClock::time_point at;
    Seen request;
    std::vector<std::string> lines;
  };
  mosquitto* client_ = nullptr;
  int connectResult_ = -1;
  std::atomic<int> subscribed_{0};
  std::mutex lock_;
  std::vector<Seen> seen_;
  Answerer answerer_;
  int answerDelayMs_ = 0;
  std::set<std::string> answered_;
  std::vector<Due> due_;
  std::atomic<bool> stop_{false};
  std::thread answering_;
};

// The screens a rovan terminal was shown, one text per answer, in UTF-8.
std::vector<std::string> RovanScreens(tools::SimLine& line, int terminal) {
  std::vector<std::string> screens;
  line.With([&](tools::TerminalSimulator& sim) {
    for (const auto& answer : sim.Find(static_cast<uint8_t>(terminal))->answers) {
      std::string text;
      for (const auto& piece : answer.pieces) text += piece;
      screens.push_back(platform::Cp936ToUtf8(text));
    }
  });
  return screens;
}

// What a dorvik terminal was shown (its answers' lines), in UTF-8.
std::string DorvikShown(tools::StationSimLine& line, int terminal) {
  std::string shown;
  line.With([&](tools::StationSimulator& sim) {
    for (const auto& [code, content] : sim.Find(terminal)->received) {
      if (code != "FHJS" && code != "SJCX") shown += platform::Cp936ToUtf8(content) + "\n";
    }
  });
  return shown;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool RovanShows(tools::SimLine& line, int terminal, const std::string& text, int ms) {
  auto deadline = SteadyClock::now() + std::chrono::milliseconds(ms);
  do {
    for (const auto& screen : RovanScreens(line, terminal)) {
      if (Contains(screen, text)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (SteadyClock::now() < deadline);
  return false;
}

bool DorvikShows(tools::StationSimLine& line, int terminal, const std::string& text, int ms) {
  auto deadline = SteadyClock::now() + std::chrono::milliseconds(ms);
  do {
    if (Contains(DorvikShown(line, terminal), text)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (SteadyClock::now() < deadline);
  return false;
}

// The demonstration restaurant's answer to a request, after its line 1.
std::vector<std::string> DemoAnswer(const Seen& request) {
  std::vector<std::string> cp936;
  for (const auto& line : request.json["lines"]) cp936.push_back(platform::Utf8ToCp936(line.get<std::string>()));
  auto layout = request.json["program"] == "dorvik" ? tools::RequestLayout::Dorvik : tools::RequestLayout::Rovan;
  auto answer = tools::AnswerRequest(cp936, layout);
  std::vector<std::string> lines;
  for (size_t i = 1; i < answer.size(); ++i) lines.push_back(platform::Cp936ToUtf8(answer[i]));
  return lines;
}

// A screen line that names the request it answers ("<" + number of the id + ">").
std::string MarkOf(const std::string& id) { return "<" + id.substr(id.rfind('-') + 1) + ">"; }

class GatewayProcess : public ::testing::Test {
 protected:
  GatewayProcess() {
    for (const char* folder : {"/lines", "/state", "/rovan", "/dorvik"}) {
      std::filesystem::create_directories(root.Path() + folder);
    }
    setenv("ROVAN_HOME", RovanHome().c_str(), 1);
    setenv("DORVIK_HOME", DorvikHome().c_str(), 1);
    setenv("COMPORT_DIR", Lines().c_str(), 1);
    setenv("HOSTMSG_DIR", (root.Path() + "/msg").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("ROVAN_MSGSERV_PORT", "0", 1);
    setenv("ROVAN_MSGSERV_ADDRESS", "127.0.0.1", 1);
    // Rovan: Com1 with terminals 001 and 002, Com2 with 003 and 004;
    // dorvik: station 1 on COM3 with 007 and 008.
    tools::PrepareRovanRestaurant(RovanHome());
    tools::PrepareDorvikRestaurant(DorvikHome());
  }
  void TearDown() override {
    std::string log = GatewayLog();
    for (const char* mark : {"Sanitizer", "runtime error:", "terminate called"}) {
      EXPECT_FALSE(Contains(log, mark)) << log;
    }
  }
  ~GatewayProcess() override {
    gateway.reset();
    EndProgramsLeftRunning();
    for (const char* name : {"ROVAN_HOME", "DORVIK_HOME", "COMPORT_DIR", "HOSTMSG_DIR", "QT_QPA_PLATFORM",
                             "ROVAN_MSGSERV_PORT", "ROVAN_MSGSERV_ADDRESS"}) {
      unsetenv(name);
    }
  }

  std::string RovanHome() const { return root.Path() + "/rovan"; }
  std::string DorvikHome() const { return root.Path() + "/dorvik"; }
  std::string RovanTxt() const { return RovanHome() + "/TXT"; }
  std::string DorvikTxt() const { return DorvikHome() + "/TXT"; }
  std::string Lines() const { return root.Path() + "/lines"; }
  std::string State() const { return root.Path() + "/state"; }

  // Starts the gateway with these programs ("rovan", "dorvik"); its log
  // (and its programs' output) goes to a file of its own.
  void StartGateway(const std::vector<std::string>& programs) {
    std::vector<std::string> args = {"--broker", broker.Url(), "--site", "s1", "--state", State()};
    for (const auto& program : programs) {
      args.push_back("--start");
      args.push_back(program + "=" + (program == "rovan" ? ROVAN_BINARY : DORVIK_BINARY));
    }
    std::string log = root.Path() + "/gateway-" + std::to_string(++gatewaysStarted) + ".log";
    gateway = std::make_unique<ChildProcess>(GATEWAY_BINARY, args, log);
  }
  // Everything the gateways and their programs wrote.
  std::string GatewayLog() const {
    std::string text;
    for (int i = 1; i <= gatewaysStarted; ++i) {
      std::ifstream in(root.Path() + "/gateway-" + std::to_string(i) + ".log");
      std::stringstream read;
      read << in.rdbuf();
      text += read.str();
    }
    return text;
  }
  // The last gateway's log.
  std::string LastGatewayLog() const {
    std::ifstream in(root.Path() + "/gateway-" + std::to_string(gatewaysStarted) + ".log");
    std::stringstream read;
    read << in.rdbuf();
    return read.str();
  }
  // Waits until the last gateway's log holds `text` `times` times.
  bool AwaitLog(const std::string& text, int ms, int times = 1) {
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(ms);
    do {
      std::string log = LastGatewayLog();
      int found = 0;
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
      if (found >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (SteadyClock::now() < deadline);
    return false;
  }
  // Started and served by the last gateway, and the gateway online.
  bool AwaitServed(CentralHost& central, const std::vector<std::string>& programs, size_t from = 0) {
    for (const auto& program : programs) {
      if (!AwaitLog(program + " is served (pid", 15000)) return false;
    }
    return central
        .Await(std::string(kBase) + "/gateway/state", 10000, from,
               [](const Seen& seen) { return seen.json.value("state", "") == "online"; })
        .has_value();
  }
  // The pid the last gateway said it serves a program as.
  pid_t ServedPidInLog(const std::string& program) {
    std::string log = LastGatewayLog();
    std::string mark = program + " is served (pid ";
    size_t at = log.rfind(mark);
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::atoll(log.c_str() + at + mark.size()));
  }
  // The names in a folder, for a failure's message.
  static std::string Listing(const std::string& folder) {
    std::string names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      names += entry.path().filename().string() + "\n";
    }
    return names;
  }
  // A request file that holds the request of `terminal` (line 1).
  bool AwaitRequestFile(const std::string& folder, const std::string& name, const std::string& line1, int ms) {
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(ms);
    do {
      auto lines = platform::ReadLines(folder, name);
      if (lines && !lines->empty() && (*lines)[0] == line1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (SteadyClock::now() < deadline);
    return false;
  }
  // Programs a killed gateway left behind: ended by their recorded pid,
  // when that process is still the program.
  void EndProgramsLeftRunning() {
    std::set<pid_t> pids = programPids;
    for (const auto& record : ReadProgramRecords(State() + "/programs").programs) pids.insert(record.pid);
    for (pid_t pid : pids) {
      if (pid <= 0) continue;
      std::error_code error;
      auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
      if (error) continue;
      if (exe == std::filesystem::canonical(ROVAN_BINARY).string() ||
          exe == std::filesystem::canonical(DORVIK_BINARY).string()) {
        kill(pid, SIGKILL);
      }
    }
  }

  testing_support::TempFolder root;
  testing_support::MosquittoBroker broker;
  std::unique_ptr<ChildProcess> gateway;
  int gatewaysStarted = 0;
  std::set<pid_t> programPids;  // programs to end at the end whoever started them
};

// A terminal's request reaches the central host with everything it needs,
// and the central host's answer reaches the terminal's screen: rovan's and
// dorvik's, through one gateway.
TEST_F(GatewayProcess, ARequestReachesTheCentralHostAndItsAnswerTheTerminal) {
  tools::SimLine com1(Lines(), "Com1");
  tools::SimLine com2(Lines(), "Com2");
  tools::StationSimLine com3(Lines(), "COM3");
  com1.With([](tools::TerminalSimulator& sim) {
    sim.AddTerminal(1).requests.push_back({13, "00120100004", 50});
    sim.AddTerminal(2);
  });
  com2.With([](tools::TerminalSimulator& sim) {
    sim.AddTerminal(3);
    sim.AddTerminal(4);
  });
  com3.With([](tools::StationSimulator& sim) {
    sim.AddTerminal(7).requests.push_back({"KT  ", "0013" "02" "00004", 54});
    sim.AddTerminal(8);
  });
  com1.Start();
  com2.Start();
  com3.Start();
  CentralHost central(broker.Port());
  ASSERT_TRUE(central.Ready());
  central.AnswerEveryRequest(0, [](const Seen& request) { return DemoAnswer(request); });
  StartGateway({"rovan", "dorvik"});
  ASSERT_TRUE(AwaitServed(central, {"rovan", "dorvik"})) << GatewayLog();

  struct Case {
    std::string program, line, terminal;
    std::vector<std::string> lines;
    int64_t deadlineMs;
    std::string table;
  } cases[] = {
      {"rovan", "Com1", "001", {"KT   001", "0012 01 00004"}, 18000, "台号: 12"},
      {"dorvik", "COM3", "007", {"KT   007", "0013 02 00004"}, 13000, "台号: 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto request = central.Await(Topic(c.program, c.line, c.terminal, "request"), 10000);
    ASSERT_TRUE(request) << GatewayLog();
    const Json& json = request->json;
    ASSERT_TRUE(json.is_object()) << request->payload;
    EXPECT_FALSE(request->Id().empty());
    EXPECT_LE(request->Id().size(), 64u);
    EXPECT_EQ(json.value("program", ""), c.program);
    EXPECT_EQ(json.value("line", ""), c.line);
    EXPECT_EQ(json.value("terminal", ""), c.terminal);
    EXPECT_EQ(json.value("code", ""), "KT  ") << "the code keeps its blanks";
    EXPECT_EQ(json.value("lines", std::vector<std::string>{}), c.lines);
    int64_t received = UnixMsOf(json.value("received", ""));
    int64_t deadline = UnixMsOf(json.value("deadline", ""));
    EXPECT_GT(received, 0) << request->payload;
    EXPECT_LE(std::abs(NowUnixMs() - received), 10000) << request->payload;
    EXPECT_EQ(deadline - received, c.deadlineMs) << request->payload;
    EXPECT_FALSE(json.contains("awaits_answer")) << request->payload;
  }
  EXPECT_TRUE(RovanShows(com1, 1, "开台成功", 10000)) << GatewayLog();
  EXPECT_TRUE(RovanShows(com1, 1, cases[0].table, 5000));
  EXPECT_TRUE(DorvikShows(com3, 7, "开台成功", 10000)) << GatewayLog();
  EXPECT_TRUE(DorvikShows(com3, 7, cases[1].table, 5000)) << DorvikShown(com3, 7);
  for (const auto& seen : central.All()) {
    EXPECT_FALSE(seen.EndsWith("expired") || seen.EndsWith("errors")) << seen.topic << " " << seen.payload;
  }
}

// The broker is away for a few seconds with requests in flight: one
// published before the outage is answered after it, and one taken during it
// is published once the broker is back; both keep their ids, are answered
// and reach their terminals.
TEST_F(GatewayProcess, ABrokerAwayForSecondsDelaysRequestsAndLosesNone) {
  tools::SimLine com1(Lines(), "Com1");
  tools::SimLine com2(Lines(), "Com2");
  tools::StationSimLine com3(Lines(), "COM3");
  com1.With([](tools::TerminalSimulator& sim) {
    sim.AddTerminal(1);
    sim.AddTerminal(2);
  });
  com2.With([](tools::TerminalSimulator& sim) {
    sim.AddTerminal(3);
    sim.AddTerminal(4);
  });
  com3.With([](tools::StationSimulator& sim) {
    sim.AddTerminal(7).requests.push_back({"KT  ", "0021" "01" "00004", 54});
    sim.AddTerminal(8);
  });
  com1.Start();
  com2.Start();
  com3.Start();
  CentralHost central(broker.Port());
  ASSERT_TRUE(central.Ready());
  StartGateway({"rovan", "dorvik"});
  ASSERT_TRUE(AwaitServed(central, {"rovan", "dorvik"})) << GatewayLog();
  auto before = central.Await(Topic("dorvik", "COM3", "007", "request"), 10000);
  ASSERT_TRUE(before) << GatewayLog();

  ASSERT_TRUE(broker.Stop());
  com2.With([](tools::TerminalSimulator& sim) { sim.Find(3)->requests.push_back({13, "00220100004", 50}); });
  ASSERT_TRUE(AwaitRequestFile(RovanTxt(), "T2.Txt", "KT   003", 5000)) << Listing(RovanTxt()) << GatewayLog();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the gateway reads it on its notice
  ASSERT_TRUE(broker.Restart());
  auto back = SteadyClock::now();

  auto during = central.Await(Topic("rovan", "Com2", "003", "request"), 10000);
  ASSERT_TRUE(during) << GatewayLog();
  EXPECT_TRUE(during->at >= back) << "published once the broker is back";
  for (const auto* request : {&*before, &*during}) central.Answer(*request, {"OK " + MarkOf(request->Id())});
  EXPECT_TRUE(DorvikShows(com3, 7, MarkOf(before->Id()), 10000)) << GatewayLog();
  EXPECT_TRUE(RovanShows(com2, 3, MarkOf(during->Id()), 10000)) << GatewayLog();

  std::map<std::string, std::set<std::string>> idsByTopic;
  for (const auto& seen : central.All()) {
    if (seen.EndsWith("request")) idsByTopic[seen.topic].insert(seen.Id());
    EXPECT_FALSE(seen.EndsWith("expired") || seen.EndsWith("errors")) << seen.topic << " " << seen.payload;
  }
  for (const auto& [topic, ids] : idsByTopic) EXPECT_EQ(ids.size(), 1u) << topic << ": one request, one id";
}

// The broker is away for longer than a deadline: the request taken
// meanwhile expires at its deadline (published after the request once the
// broker is back), the terminal gets nothing from the central host, and an
// answer the central host sends afterwards is never handed over. Dorvik,
// whose 13 s are the shortest deadline; it would still pass on an answer
// written that late.
TEST_F(GatewayProcess, ABrokerAwayPastTheDeadlineExpiresTheRequestAndRefusesItsLateAnswer) {
  tools::StationSimLine com3(Lines(), "COM3");
  com3.With([](tools::StationSimulator& sim) {
    sim.AddTerminal(7);
    sim.AddTerminal(8);
  });
  com3.Start();
  CentralHost central(broker.Port());
  ASSERT_TRUE(central.Ready());
  StartGateway({"dorvik"});
  ASSERT_TRUE(AwaitServed(central, {"dorvik"})) << GatewayLog();

  ASSERT_TRUE(broker.Stop());
  com3.With([](tools::StationSimulator& sim) { sim.Find(7)->requests.push_back({"KT  ", "0031" "01" "00004", 54}); });
  ASSERT_TRUE(AwaitRequestFile(DorvikTxt(), "T1.txt", "KT   007", 5000));
  // Past the gateway's 13 s, short of dorvik's own 15 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(13500));
  ASSERT_TRUE(broker.Restart());

  std::string expiredTopic = Topic("dorvik", "COM3", "007", "expired");
  auto expired = central.Await(expiredTopic, 20000);
  ASSERT_TRUE(expired) << GatewayLog();
  EXPECT_EQ(expired->json.value("reason", ""), "deadline") << expired->payload;
  auto request = central.Await(Topic("dorvik", "COM3", "007", "request"), 0);
  ASSERT_TRUE(request) << "the request is published too";
  EXPECT_EQ(request->Id(), expired->Id());
  EXPECT_LT(request->at, expired->at) << "a central host learns of the request before its expiry";

  size_t from = central.Count();
  central.Answer(*request, {"OK " + MarkOf(request->Id())});
  auto late = central.Await(expiredTopic, 5000, from);
  ASSERT_TRUE(late) << GatewayLog();
  EXPECT_EQ(late->Id(), request->Id());
  EXPECT_EQ(late->json.value("reason", ""), "late");
  EXPECT_FALSE(DorvikShows(com3, 7, MarkOf(request->Id()), 1500)) << DorvikShown(com3, 7);
  EXPECT_FALSE(platform::FindFile(DorvikTxt(), "R1.txt")) << "no answer file is written";
}

// The gateway is killed in the middle of traffic and started again: every
// request the central host saw ends in exactly one of its answer on the
// terminal or its expiry, a request published again keeps its id, rovan
// (told the new handle) and dorvik (which keeps its own) are served by the
// new gateway without being started twice, and requests flow again.
TEST_F(GatewayProcess, AGatewayKilledAndStartedAgainLosesNoRequest) {
  tools::SimLine com1(Lines(), "Com1");
  tools::SimLine com2(Lines(), "Com2");
  tools::StationSimLine com3(Lines(), "COM3");
  com1.With([](tools::TerminalSimulator& sim) {
    sim.AddTerminal(1);
    sim.AddTerminal(2);
  });
  com2.With([](tools::TerminalSimulator& sim) {
    sim.AddTerminal(3);
    sim.AddTerminal(4);
  });
  com3.With([](tools::StationSimulator& sim) {
    sim.AddTerminal(7);
    sim.AddTerminal(8);
  });
  com1.Start();
  com2.Start();
  com3.Start();
  CentralHost central(broker.Port());
  ASSERT_TRUE(central.Ready());
  // Held back long enough for the kill to come between request and answer.
  central.AnswerEveryRequest(700, [](const Seen& request) {
    return std::optional<std::vector<std::string>>({"OK " + MarkOf(request.Id())});
  });
  StartGateway({"rovan", "dorvik"});
  ASSERT_TRUE(AwaitServed(central, {"rovan", "dorvik"})) << GatewayLog();
  pid_t rovanPid = ServedPidInLog("rovan");
  pid_t dorvikPid = ServedPidInLog("dorvik");
  programPids = {rovanPid, dorvikPid};

  // A KT request of a terminal for a table; the table tells them apart.
  auto send = [&](const std::string& program, int terminal, const std::string& table) {
    if (program == "rovan") {
      (terminal <= 2 ? com1 : com2).With([&](tools::TerminalSimulator& sim) {
        sim.Find(static_cast<uint8_t>(terminal))->requests.push_back({13, table + "0100004", 50});
      });
    } else {
      com3.With([&](tools::StationSimulator& sim) {
        sim.Find(terminal)->requests.push_back({"KT  ", table + "0100004", 54});
      });
    }
  };
  // The requests seen, by id (the first publication of each).
  auto requests = [&] {
    std::map<std::string, Seen> byId;
    for (const auto& seen : central.All()) {
      if (seen.EndsWith("request")) byId.emplace(seen.Id(), seen);
    }
    return byId;
  };
  auto tables = [&] {
    std::set<std::string> seen;
    for (const auto& [id, request] : requests()) seen.insert(request.json["lines"][1].get<std::string>().substr(0, 4));
    return seen;
  };
  // Whether a request's answer is on its terminal, and whether it expired.
  auto ending = [&](const Seen& request) {
    std::string mark = MarkOf(request.Id());
    int terminal = std::stoi(request.json.value("terminal", "0"));
    bool shown = false;
    if (request.json["program"] == "dorvik") {
      shown = Contains(DorvikShown(com3, terminal), mark);
    } else {
      for (const auto& screen : RovanScreens(terminal <= 2 ? com1 : com2, terminal)) shown = shown || Contains(screen, mark);
    }
    bool expired = false;
    for (const auto& seen : central.All()) expired = expired || (seen.EndsWith("expired") && seen.Id() == request.Id());
    return std::pair<bool, bool>(shown, expired);
  };

  send("rovan", 1, "0041");
  ASSERT_TRUE(central.WaitFor([&](const std::vector<Seen>&) { return tables().count("0041") == 1; }, 10000))
      << GatewayLog();
  ASSERT_TRUE(RovanShows(com1, 1, "OK <", 10000)) << GatewayLog();
  send("rovan", 3, "0042");
  send("dorvik", 7, "0043");
  // Rovan hands over one request at a time: 002's waits behind 003's.
  send("rovan", 2, "0044");
  ASSERT_TRUE(central.WaitFor([&](const std::vector<Seen>&) { return tables().size() >= 3; }, 10000)) << GatewayLog();
  // The answers to 003 and 007 are on their way as the gateway dies.
  kill(gateway->Pid(), SIGKILL);
  ASSERT_TRUE(gateway->WaitExit(5000));
  StartGateway({"rovan", "dorvik"});
  ASSERT_TRUE(AwaitServed(central, {"rovan", "dorvik"}, central.Count())) << GatewayLog();
  EXPECT_EQ(ServedPidInLog("rovan"), rovanPid) << "rovan is served again, not started twice";
  EXPECT_EQ(ServedPidInLog("dorvik"), dorvikPid) << "dorvik is served again, not started twice";

  send("rovan", 4, "0045");
  send("dorvik", 8, "0046");
  const std::set<std::string> wanted = {"0041", "0042", "0043", "0044", "0045", "0046"};
  auto allEnded = [&] {
    std::set<std::string> seen = tables();
    if (!std::includes(seen.begin(), seen.end(), wanted.begin(), wanted.end())) return false;
    for (const auto& [id, request] : requests()) {
      auto [shown, expired] = ending(request);
      if (!shown && !expired) return false;
    }
    return true;
  };
  auto deadline = SteadyClock::now() + std::chrono::seconds(20);
  while (!allEnded() && SteadyClock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // nothing more comes after the ending

  std::set<std::string> seen = tables();
  EXPECT_TRUE(std::includes(seen.begin(), seen.end(), wanted.begin(), wanted.end())) << GatewayLog();
  for (const auto& [id, request] : requests()) {
    auto [shown, expired] = ending(request);
    EXPECT_TRUE(shown != expired) << request.payload << ": shown " << shown << ", expired " << expired << "\n"
                                  << GatewayLog();
    EXPECT_TRUE(shown) << request.payload << ": answered in time, so shown";
  }
  // One id per request, the same on every publication.
  std::map<std::string, std::set<std::string>> idsByRequest;
  for (const auto& each : central.All()) {
    if (each.EndsWith("request")) idsByRequest[each.topic + " " + each.json["lines"].dump()].insert(each.Id());
  }
  for (const auto& [request, ids] : idsByRequest) EXPECT_EQ(ids.size(), 1u) << request;
  EXPECT_EQ(kill(rovanPid, 0), 0) << "rovan still runs";
  EXPECT_EQ(kill(dorvikPid, 0), 0) << "dorvik still runs";
}

// Answers that cannot be taken: each is reported on the errors topic with
// its reason, none reaches an answer file, the gateway runs on and takes a
// good answer after them; a second answer is "twice" and the terminal sees
// one.
TEST_F(GatewayProcess, AnswersThatCannotBeTakenAreReportedAndWrittenNowhere) {
  tools::SimLine com1(Lines(), "Com1");
  tools::SimLine com2(Lines(), "Com2");
  com1.With([](tools::TerminalSimulator& sim) {
    sim.AddTerminal(1).requests.push_back({13, "00510100004", 50});
    sim.AddTerminal(2);
  });
  com2.With([](tools::TerminalSimulator& sim) {
    sim.AddTerminal(3);
    sim.AddTerminal(4);
  });
  com1.Start();
  com2.Start();
  CentralHost central(broker.Port());
  ASSERT_TRUE(central.Ready());
  StartGateway({"rovan"});
  ASSERT_TRUE(AwaitServed(central, {"rovan"})) << GatewayLog();
  auto request = central.Await(Topic("rovan", "Com1", "001", "request"), 10000);
  ASSERT_TRUE(request) << GatewayLog();
  const std::string id = request->Id();
  const std::string otherSite = "0123456789abcdef" + id.substr(id.rfind('-'));
  const std::string answerTopic = Topic("rovan", "Com1", "001", "answer");
  const std::string good = Json{{"id", id}, {"lines", {"OK " + MarkOf(id)}}}.dump();

  struct Case {
    std::string name, topic, payload, reason;
    std::string id;  // the error names it
  } cases[] = {
      {"no JSON", answerTopic, "{\"id\": ", "no JSON", ""},
      {"no JSON object", answerTopic, "[1, 2]", "no JSON object", ""},
      {"no id", answerTopic, Json{{"lines", {"OK"}}}.dump(), "no id", ""},
      {"no lines", answerTopic, Json{{"id", id}}.dump(), "no lines", ""},
      {"100 KiB", answerTopic, Json{{"id", id}, {"lines", {std::string(100 * 1024, 'x')}}}.dump(), "over", ""},
      {"an unknown id", answerTopic, Json{{"id", "nobody-7"}, {"lines", {"OK"}}}.dump(), "unknown", "nobody-7"},
      {"another site's id", answerTopic, Json{{"id", otherSite}, {"lines", {"OK"}}}.dump(), "unknown", otherSite},
      {"a line not served", Topic("rovan", "Com9", "001", "answer"), good, "no line Com9", ""},
      {"a program not served", Topic("dorvik", "COM3", "007", "answer"), good, "no line COM3", ""},
      {"another terminal", Topic("rovan", "Com1", "099", "answer"), good, "is a request of", id},
      {"another line's terminal", Topic("rovan", "Com2", "001", "answer"), good, "is a request of", id},
  };
  const std::string errors = std::string(kBase) + "/gateway/errors";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t from = central.Count();
    central.Publish(c.topic, c.payload);
    auto error = central.Await(errors, 5000, from);
    ASSERT_TRUE(error) << GatewayLog();
    EXPECT_EQ(error->json.value("topic", ""), c.topic) << error->payload;
    EXPECT_TRUE(Contains(error->json.value("reason", ""), c.reason)) << error->payload;
    if (!c.id.empty()) {
      EXPECT_EQ(error->json.value("id", ""), c.id) << error->payload;
    }
    EXPECT_FALSE(gateway->WaitExit(0)) << "the gateway runs on";
  }
  EXPECT_FALSE(platform::FindFile(RovanTxt(), "R1.Txt")) << "no answer file is written";
  EXPECT_FALSE(platform::FindFile(RovanTxt(), "R2.Txt"));
  EXPECT_TRUE(RovanScreens(com1, 1).empty());

  central.Publish(answerTopic, good);
  EXPECT_TRUE(RovanShows(com1, 1, MarkOf(id), 10000)) << GatewayLog();
  auto written = platform::ReadFileBytes(RovanTxt(), "R1.Txt");
  size_t from = central.Count();
  central.Publish(answerTopic, Json{{"id", id}, {"lines", {"AGAIN " + MarkOf(id)}}}.dump());
  auto twice = central.Await(errors, 5000, from);
  ASSERT_TRUE(twice) << GatewayLog();
  EXPECT_TRUE(Contains(twice->json.value("reason", ""), "twice")) << twice->payload;
  EXPECT_EQ(twice->json.value("id", ""), id) << twice->payload;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(RovanScreens(com1, 1).size(), 1u) << "the terminal sees one answer";
  EXPECT_EQ(platform::ReadFileBytes(RovanTxt(), "R1.Txt"), written) << "the second answer is written nowhere";
  for (const auto& seen : central.All()) {
    EXPECT_FALSE(seen.EndsWith("expired")) << "none of it voids the request: " << seen.payload;
  }
  EXPECT_FALSE(gateway->WaitExit(0));
}

// The retained state: online while the gateway runs, offline once it has
// stopped cleanly, and offline by its last will when it is killed, though
// the rovan it started runs on.
TEST_F(GatewayProcess, TheRetainedStateFollowsTheGateway) {
  auto retainedState = [&] {
    CentralHost fresh(broker.Port());
    if (!fresh.Ready()) return std::string("(no connection)");
    auto seen = fresh.Await(std::string(kBase) + "/gateway/state", 3000, 0,
                            [](const Seen& s) { return s.retained; });
    return seen ? seen->json.value("state", "(none)") : std::string("(nothing retained)");
  };
  tools::SimLine com1(Lines(), "Com1");
  tools::SimLine com2(Lines(), "Com2");
  com1.Start();
  com2.Start();
  CentralHost central(broker.Port());
  ASSERT_TRUE(central.Ready());

  StartGateway({"rovan"});
  ASSERT_TRUE(AwaitServed(central, {"rovan"})) << GatewayLog();
  pid_t rovanPid = ServedPidInLog("rovan");
  programPids.insert(rovanPid);
  EXPECT_EQ(retainedState(), "online");
  kill(gateway->Pid(), SIGTERM);
  EXPECT_EQ(gateway->WaitExit(15000), 0) << GatewayLog();
  EXPECT_EQ(retainedState(), "offline") << "a clean stop";
  EXPECT_NE(kill(rovanPid, 0), 0) << "the rovan it started ended with it";

  size_t from = central.Count();
  StartGateway({"rovan"});
  ASSERT_TRUE(AwaitServed(central, {"rovan"}, from)) << GatewayLog();
  programPids.insert(ServedPidInLog("rovan"));
  EXPECT_EQ(retainedState(), "online");
  kill(gateway->Pid(), SIGKILL);
  ASSERT_TRUE(gateway->WaitExit(5000));
  auto will = central.Await(std::string(kBase) + "/gateway/state", 5000, from,
                            [](const Seen& s) { return s.json.value("state", "") == "offline"; });
  EXPECT_TRUE(will) << "the last will";
  EXPECT_EQ(retainedState(), "offline") << "the last will is retained";
}

}  // namespace
}  // namespace mqtt_gateway
