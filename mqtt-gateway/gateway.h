#pragma once
// The gateway's one loop: the programs' mailbox, the broker link and the
// programs' health scrapes, with the request flow between them. Nothing in
// the loop waits on a program, a file or the broker: poll sleeps until one
// of them has something or the next deadline is due.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mqtt-gateway/broker_link.h"
#include "mqtt-gateway/durable_outbox.h"
#include "mqtt-gateway/gateway_config.h"
#include "mqtt-gateway/message_relay.h"
#include "mqtt-gateway/program_health.h"
#include "mqtt-gateway/report_limit.h"
#include "mqtt-gateway/request_flow.h"
#include "mqtt-gateway/served_programs.h"

namespace mqtt_gateway {

class Gateway {
 public:
  // Opens the outbox and the mailbox, connects to the broker and starts the
  // programs asked for; null with the reason when any of it cannot be.
  static std::unique_ptr<Gateway> Open(const GatewayConfig& config, std::string& reason);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Runs until a signal arrives on `signalFd` (SIGTERM, SIGINT): then ends
  // the programs it started, publishes the offline state and returns 0.
  int Run(int signalFd);

 private:
  Gateway(const GatewayConfig& config, std::unique_ptr<DurableOutbox> outbox, std::unique_ptr<ServedPrograms> served);
  FlowPorts Ports();
  void OnProgramEvents(std::vector<ProgramEvent> events);
  void OnBrokerEvents();
  void OnTerminalMessage(const std::string& topic, const std::string& payload);
  void OnShow(const std::string& topic);
  void Error(const std::string& topic, const std::string& reason);
  void Retain(const std::string& topicSuffix, const std::string& payload);
  void WatchHealth(const std::string& program);
  void TakeHealth();
  void RestartDuePrograms();
  int64_t PollTimeoutMs() const;
  std::string Base() const { return config_.Base(); }

  GatewayConfig config_;
  std::unique_ptr<DurableOutbox> outbox_;
  std::unique_ptr<ServedPrograms> served_;
  std::unique_ptr<BrokerLink> broker_;
  std::unique_ptr<RequestFlow> flow_;
  MessageRelay messages_;
  ReportLimit errorReports_;  // refused messages and shows (the flow limits its own)
  std::map<std::string, std::unique_ptr<ProgramHealth>> health_;  // by program
  std::map<std::string, std::string> healthAddress_;              // where each is read
  std::map<std::string, std::string> retained_;                   // topic -> last payload
  std::map<std::string, int64_t> pids_;                           // program -> its pid as last attached
  std::map<std::string, int64_t> restartAtUnixMs_;                // programs started here that ended
  bool stopping_ = false;
};

}  // namespace mqtt_gateway
