/*
 * Builds the gateway from its durable outbox, the programs it serves, the broker link and the
 * programs' health scrapes, then drives all of them from one poll loop. Open makes these in a
 * fixed order. Held requests are recovered before the broker link exists, and programs are started
 * only once the link is up. Each pass of Run handles a stop signal, the programs' events, the
 * broker's events, health, the request flow's deadlines, short-message retries and due restarts.
 * On stop, retained line states are marked unknown before the broker link publishes the offline
 * state.
 */
#include "mqtt-gateway/gateway.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>

#include "mqtt-gateway/payloads.h"
#include "platform/cp936.h"

namespace mqtt_gateway {

namespace {

// A program started here that ends on its own is started again after this.
constexpr int64_t kRestartAfterMs = 5000;
// The loop wakes at least this often for the programs' reaping and health.
constexpr int64_t kHousekeepingMs = 1000;
// How long Stop waits for the broker to acknowledge the offline state before Run returns anyway.
constexpr int kOfflineAckWaitMs = 2000;

// Wall-clock milliseconds since the epoch, so the times it gives can be compared with the file
// times programs report. It also serves as RequestFlow's clock.
int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Log(const std::string& text) { std::cerr << "rovan-dorvik-mqtt: " << text << std::endl; }

// Compact JSON (indent -1) with non-ASCII kept as UTF-8. Invalid UTF-8 in a string is replaced
// rather than making dump throw.
std::string Dump(const nlohmann::json& json) {
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One UTF-8 line for each CP936 line, in the same order.
std::vector<std::string> Utf8Lines(const std::vector<std::string>& cp936Lines) {
  std::vector<std::string> lines;
  for (const auto& line : cp936Lines) lines.push_back(platform::Cp936ToUtf8(line));
  return lines;
}

}  // namespace

Gateway::Gateway(const GatewayConfig& config, std::unique_ptr<DurableOutbox> outbox,
                 std::unique_ptr<ServedPrograms> served)
    : config_(config),
      outbox_(std::move(outbox)),
      served_(std::move(served)),
      messages_([this](const RelayedMessage& m) {
        // False when the program did not take the message, so the relay keeps it; only a taken
        // message is logged.
        if (!served_->SendMessage(m.program, m.terminal, m.fromCp936, m.textCp936)) return false;
        Log("short message for terminal " + m.terminal + " handed to " + m.program);
        return true;
      }) {}

Gateway::~Gateway() = default;

// Each step that fails returns null with `reason` filled in by the step itself. Whatever was
// already made is released by its unique_ptr.
std::unique_ptr<Gateway> Gateway::Open(const GatewayConfig& config, std::string& reason) {
  auto outbox = DurableOutbox::Open(config.stateDir, reason);
  if (!outbox) return nullptr;
  auto served = ServedPrograms::Open(config.handle, config.stateDir, reason);
  if (!served) return nullptr;
  for (int64_t handle : config.moreHandles) {
    if (!served->AlsoListen(handle, reason)) return nullptr;
  }
  std::unique_ptr<Gateway> gateway(new Gateway(config, std::move(outbox), std::move(served)));
  // The pending count is read before recovery, so it shows what the previous run left behind.
  Log("host handle " + std::to_string(gateway->served_->Handle()) + ", state in " + config.stateDir + ", outbox " +
      std::to_string(gateway->outbox_->Pending().size()) + " pending");

  // The flow is made only after the Gateway exists because Ports captures `this`.
  gateway->flow_ = std::make_unique<RequestFlow>(*gateway->outbox_, config.Base(), gateway->Ports(), AnswerLimits{},
                                                 NowUnixMs);
  // Programs served before a restart are known from the state folder: what
  // they still wait for is handed over or expired before anything new.
  for (const auto& program : gateway->served_->Programs()) gateway->pids_[program.name] = program.pid;
  // Recover runs while broker_ is still null: the publish port then returns 0 instead of
  // publishing.
  gateway->flow_->Recover();

  BrokerSettings broker;
  broker.host = config.brokerHost;
  broker.port = config.brokerPort;
  broker.tls = config.tls;
  broker.caFile = config.caFile;
  broker.certFile = config.certFile;
  broker.keyFile = config.keyFile;
  broker.user = config.user;
  broker.password = config.password;
  // One client id per site.
  broker.clientId = "rovan-dorvik-mqtt-" + config.site;
  broker.willTopic = config.Base() + "/gateway/state";
  // The will makes the broker publish the offline state if the connection is lost without a clean
  // Stop.
  broker.willPayload = Dump({{"state", "offline"}});
  gateway->broker_ = BrokerLink::Start(broker, reason);
  if (!gateway->broker_) return nullptr;

  // Programs are started only after the broker link is up, so the requests they hand over have a
  // publisher.
  for (const auto& start : config.start) {
    if (!gateway->served_->Start(start.name, start.path, reason)) return nullptr;
  }
  // Health is watched at once for programs with a configured metrics address; the others are
  // watched when they attach.
  for (const auto& [program, address] : config.metrics) gateway->WatchHealth(program);
  return gateway;
}

FlowPorts Gateway::Ports() {
  FlowPorts ports;
  ports.publish = [this](const std::string& topic, const std::string& payload) {
    // QoS 1, not retained. The message id is returned, or 0 when there is no broker link yet.
    return broker_ ? broker_->Publish(topic, payload, 1, false) : 0;
  };
  // The request's own program, the same run of it, with the request file
  // still the one it handed over.
  ports.stillWaiting = [this](const HeldRequest& request) {
    // A program started again gets a new pid, so requests taken from its earlier run never count
    // as waiting. The same holds for a program with no attached pid.
    auto pid = pids_.find(request.program);
    return pid != pids_.end() && pid->second == request.programPid &&
           served_->StillWaiting(request.program, request.port, request.cp936Lines);
  };
  ports.writeAnswer = [this](const HeldRequest& request, const std::vector<std::string>& answer, bool again) {
    // Failed, and any value the switch does not name, both map to HandOverResult::Failed.
    switch (served_->WriteAnswer(request.program, request.port, request.cp936Lines, answer, again)) {
      case HandOver::Done:
        return HandOverResult::Done;
      case HandOver::NotWaiting:
        return HandOverResult::NotWaiting;
      case HandOver::ProgramGone:
        return HandOverResult::ProgramGone;
      case HandOver::Failed:
        break;
    }
    return HandOverResult::Failed;
  };
  ports.postAnswer = [this](const HeldRequest& request) { return served_->PostAnswer(request.program, request.port); };
  // True only when the program currently serves that line.
  ports.servesLine = [this](const std::string& program, const std::string& line) {
    auto lines = served_->Lines(program);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  ports.log = Log;
  return ports;
}

void Gateway::OnProgramEvents(std::vector<ProgramEvent> events) {
  // Consecutive requests are gathered into one TakeAll (one commit). Any other event flushes the
  // requests gathered so far first. For example, Request A, Request B, Attached, Request C gives
  // TakeAll{A,B}, then the attach, then TakeAll{C} at the end.
  int64_t read = NowUnixMs();  // every notice of this batch was read by now
  std::vector<TakenRequest> taken;  // kept together, in one commit
  for (auto& event : events) {
    if (event.kind != ProgramEvent::Kind::Request && !taken.empty()) {
      flow_->TakeAll(taken);  // in order with what the program said between them
      taken.clear();
    }
    switch (event.kind) {
      case ProgramEvent::Kind::Request: {
        const ProgramRequest& request = event.request;
        TakenRequest one;
        one.program = request.program;
        one.line = request.line;
        one.terminal = request.terminal;
        one.code = request.code;
        one.cp936Lines = request.cp936Lines;
        one.linesUtf8 = Utf8Lines(request.cp936Lines);
        one.port = request.port;
        one.programPid = pids_[request.program];
        one.awaitsAnswer = request.awaitsAnswer;
        // The program's wait began when it wrote the file, if that was
        // earlier than this batch's reading (a loop held up by the disk).
        one.noticeUnixMs = request.fileWrittenUnixMs > 0 ? std::min(read, request.fileWrittenUnixMs) : read;
        taken.push_back(std::move(one));
        break;
      }
      // The pid is refreshed from the served list, and health is watched again because a restarted
      // program may report a new metrics address.
      case ProgramEvent::Kind::Attached:
        for (const auto& program : served_->Programs()) {
          if (program.name == event.program) pids_[program.name] = program.pid;
        }
        Log(event.program + " is served (pid " + std::to_string(pids_[event.program]) + ")" +
            (event.text.empty() ? "" : ": " + event.text));
        WatchHealth(event.program);
        break;
      case ProgramEvent::Kind::Ended: {
        Log(event.program + " ended" + (event.text.empty() ? "" : ": " + event.text));
        // The flow is told first, using the pid still recorded. Erasing the pid then makes
        // stillWaiting false for every request of that run.
        auto pid = pids_.find(event.program);
        if (pid != pids_.end()) {
          flow_->OnProgramEnded(pid->second);
          pids_.erase(pid);
        }
        bool startedHere = std::any_of(config_.start.begin(), config_.start.end(),
                                       [&](const StartedProgram& s) { return s.name == event.program; });
        // A restart is scheduled only for programs this gateway starts, and never once stopping
        // has begun.
        if (startedHere && !stopping_) {
          restartAtUnixMs_[event.program] = NowUnixMs() + kRestartAfterMs;
          Log(event.program + " is started again in " + std::to_string(kRestartAfterMs / 1000) + " s");
        }
        break;
      }
      case ProgramEvent::Kind::Note:
        Log((event.program.empty() ? "" : event.program + ": ") + event.text);
        break;
    }
  }
  // This may be called with an empty vector when the batch ended on a non-request event.
  flow_->TakeAll(taken);
}

void Gateway::OnBrokerEvents() {
  for (auto& event : broker_->TakeEvents()) {
    switch (event.kind) {
      case BrokerEvent::Kind::Connected:
        Log("connected to the broker " + config_.brokerUrl);
        // This runs on every connect: the online state is retained, subscriptions are renewed, and
        // each retained payload is published again with its latest value before the flow resumes.
        broker_->Publish(Base() + "/gateway/state", Dump({{"state", "online"}}), 1, true);
        broker_->Subscribe(Base() + "/+/+/+/answer", 1);
        broker_->Subscribe(Base() + "/+/+/+/message", 1);
        broker_->Subscribe(Base() + "/+/show", 1);
        for (const auto& [topic, payload] : retained_) broker_->Publish(topic, payload, 1, true);
        flow_->OnConnected();
        break;
      case BrokerEvent::Kind::Disconnected:
        Log("the broker is away: " + event.reason + "; requests are kept and published when it is back");
        flow_->OnDisconnected();
        break;
      case BrokerEvent::Kind::Published:
        if (!event.reason.empty()) Log("the broker refused a publication: " + event.reason);
        // The second argument is true when the broker refused the publication.
        flow_->OnPublished(event.mid, !event.reason.empty());
        break;
      case BrokerEvent::Kind::Message:
        // Dispatch is by topic suffix ("/message" is 8 characters, "/show" is 5). Anything else
        // from the subscriptions is an answer topic.
        if (event.topic.size() > 8 && event.topic.compare(event.topic.size() - 8, 8, "/message") == 0) {
          OnTerminalMessage(event.topic, event.payload);
        } else if (event.topic.size() > 5 && event.topic.compare(event.topic.size() - 5, 5, "/show") == 0) {
          OnShow(event.topic);
        } else {
          flow_->OnAnswer(event.topic, event.payload);
        }
        break;
    }
  }
}

void Gateway::Error(const std::string& topic, const std::string& reason) {
  int heldBack = 0;
  // ReportLimit decides whether this refusal is reported. heldBack counts refusals suppressed
  // since the last report. ReportLast marks the final report before holding back, and that report
  // carries the "more" text.
  ReportLimit::Verdict verdict = errorReports_.Next(NowUnixMs(), heldBack);
  if (heldBack > 0) Log(std::to_string(heldBack) + " refused messages were neither logged nor published");
  if (verdict == ReportLimit::Verdict::HoldBack) return;
  Log("message on " + topic + " refused: " + reason);
  nlohmann::json error = {{"topic", topic}, {"reason", reason}};
  if (verdict == ReportLimit::Verdict::ReportLast) error["more"] = ReportLimit::MoreText();
  // Said once: not kept for a broker that is away (the link would hold it unbounded).
  if (broker_->Connected()) broker_->Publish(Base() + "/gateway/errors", Dump(error), 1, false);
}

// Checks run in order: the topic, then whether the line is served here, then the payload. The
// first failure is reported and the message is dropped. The relay refuses when it already holds
// too many.
void Gateway::OnTerminalMessage(const std::string& topic, const std::string& payload) {
  std::string reason;
  auto where = ParseTopic(topic, Base(), reason);
  if (!where) return Error(topic, reason);
  auto lines = served_->Lines(where->program);
  if (std::find(lines.begin(), lines.end(), where->line) == lines.end()) {
    return Error(topic, "no line " + where->line + " of " + where->program + " is served here");
  }
  auto message = ParseTerminalMessage(payload, reason);
  if (!message) return Error(topic, reason);
  if (!messages_.Take({topic, where->program, where->terminal, message->from, message->textCp936, NowUnixMs()})) {
    Error(topic, "too many short messages wait for their programs");
  }
}

// "<base>/<program>/show": the program shows its window on its download
// page, as host message 12 asks (an operator's download, started remotely).
void Gateway::OnShow(const std::string& topic) {
  // This cuts out the level between "<base>/" and "/show". Example: base "b" and topic
  // "b/rovan/show" (size 12) give start 2 and length 12-1-1-5 = 5, which is "rovan".
  std::string program = topic.substr(Base().size() + 1, topic.size() - Base().size() - 1 - 5);
  if (program != "rovan" && program != "dorvik") return Error(topic, "no program " + program);
  if (!served_->ShowWindow(program)) return Error(topic, program + " is not served here");
  Log(program + " asked to show its window (host message 12)");
}

// The latest payload per topic is remembered. It is published now when connected, or else on the
// next Connected event.
void Gateway::Retain(const std::string& topicSuffix, const std::string& payload) {
  std::string topic = Base() + "/" + topicSuffix;
  retained_[topic] = payload;
  if (broker_->Connected()) broker_->Publish(topic, payload, 1, true);
}

// A configured address wins over the one the program reports. A new scraper replaces the old one
// only when the address changes.
void Gateway::WatchHealth(const std::string& program) {
  auto configured = config_.metrics.find(program);
  std::string address = configured != config_.metrics.end() ? configured->second : served_->MetricsAddress(program);
  // A program started again here serves on a new port.
  if (address.empty() || healthAddress_[program] == address) return;
  Log(program + "'s health is read from http://" + address + "/metrics");
  healthAddress_[program] = address;
  health_[program] = std::make_unique<ProgramHealth>(program, address);
}

// Changes become retained topics; notes only go to the log.
void Gateway::TakeHealth() {
  int64_t now = NowUnixMs();
  for (auto& [program, health] : health_) {
    health->Tick(now);
    for (const auto& update : health->TakeChanges()) Retain(update.topicSuffix, update.payload);
    for (const auto& note : health->TakeNotes()) Log(note);
  }
}

// While stopping, every scheduled restart is dropped. A due restart that fails is tried again
// kRestartAfterMs later, and the program keeps its place in the map.
void Gateway::RestartDuePrograms() {
  int64_t now = NowUnixMs();
  for (auto at = restartAtUnixMs_.begin(); at != restartAtUnixMs_.end();) {
    if (stopping_) {
      at = restartAtUnixMs_.erase(at);
      continue;
    }
    if (at->second > now) {
      ++at;
      continue;
    }
    std::string path;
    for (const auto& start : config_.start) {
      if (start.name == at->first) path = start.path;
    }
    std::string reason;
    if (served_->Start(at->first, path, reason)) {
      at = restartAtUnixMs_.erase(at);
    } else {
      Log(at->first + " cannot be started again: " + reason);
      at->second = now + kRestartAfterMs;
      ++at;
    }
  }
}

// This is the minimum of the housekeeping period, the flow's next deadline and 100 ms while short
// messages wait, clamped at 0. Example: now 5000 with a deadline at 5300 gives 300; a deadline at
// 4900 gives -100, which becomes 0.
int64_t Gateway::PollTimeoutMs() const {
  int64_t now = NowUnixMs();
  int64_t timeout = kHousekeepingMs;
  if (int64_t due = flow_->NextDueUnixMs(); due != 0) timeout = std::min(timeout, due - now);
  if (messages_.Waiting()) timeout = std::min<int64_t>(timeout, 100);  // Rovan reads DX.Txt within its poll round
  return std::max<int64_t>(timeout, 0);
}

int Gateway::Run(int signalFd) {
  for (;;) {
    // The fds are rebuilt on every pass because served programs and health scrapers come and go.
    // Index 1 is always the signal fd.
    std::vector<pollfd> fds = {{broker_->WakeFd(), POLLIN, 0}, {signalFd, POLLIN, 0}};
    for (int fd : served_->Fds()) fds.push_back({fd, POLLIN, 0});
    for (const auto& [program, health] : health_) fds.push_back({health->WakeFd(), POLLIN, 0});
    // The poll result is not examined: every source is drained on every pass, whatever woke the
    // loop.
    poll(fds.data(), fds.size(), static_cast<int>(PollTimeoutMs()));

    if ((fds[1].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      // Only the first signal begins the stop; later signals are read and ignored.
      if (read(signalFd, &info, sizeof info) == sizeof info && !stopping_) {
        Log("asked to stop: the programs started here are closed");
        stopping_ = true;
        served_->BeginStop();
      }
    }
    OnProgramEvents(served_->Receive());
    OnProgramEvents(served_->Tick());
    OnBrokerEvents();
    TakeHealth();
    flow_->Tick();
    for (const auto& given : messages_.Tick(NowUnixMs())) {
      Error(given.topic, given.program + " took no short message for " + std::to_string(MessageRelay::kGiveUpAfterMs / 1000) +
                             " s: given up");
    }
    RestartDuePrograms();
    // The loop ends only after the served programs report they have stopped, so their final events
    // are still handled.
    if (stopping_ && served_->Stopped()) break;
  }
  // The lines' states were the programs' as this gateway saw them: with it
  // gone nobody vouches for them (the offline state comes last, so a
  // subscriber that sees it has these first).
  for (const auto& [topic, payload] : retained_) {
    // Only retained topics ending in "/state" are replaced with "unknown"; other retained topics
    // are left as they are.
    bool lineState = topic.size() > 6 && topic.compare(topic.size() - 6, 6, "/state") == 0;
    if (lineState && broker_->Connected()) {
      broker_->Publish(topic,
                       Dump({{"state", "unknown"}, {"reason", "the gateway stopped"}, {"since", Rfc3339Utc(NowUnixMs())}}),
                       1, true);
    }
  }
  // Stop publishes the offline state and waits up to kOfflineAckWaitMs for the broker's
  // acknowledgement.
  bool acknowledged = broker_->Stop(Base() + "/gateway/state", Dump({{"state", "offline"}}), kOfflineAckWaitMs);
  Log(std::string("stopped") + (acknowledged ? "" : " (the broker did not confirm the offline state)"));
  return 0;
}

}  // namespace mqtt_gateway
