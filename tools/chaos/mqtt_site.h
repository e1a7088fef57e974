#pragma once
// The MQTT side of a session behind the gateway: a mosquitto of the runner's
// own on a free 127.0.0.1 port (its persistence in the session's folder) and
// the gateway serving the program the runner starts with the gateway's
// handle. Both are stopped, killed and started again as the episodes draw;
// the broker keeps its port and persistence, the gateway its state folder
// and handle.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tools/chaos/program_process.h"

namespace chaos {

class MqttSite {
 public:
  // `folder`: the session's own (broker/, state/ and the outputs go there).
  MqttSite(std::string gatewayProgram, std::string folder, std::string site, int64_t handle);
  ~MqttSite();
  MqttSite(const MqttSite&) = delete;
  MqttSite& operator=(const MqttSite&) = delete;

  // Variables the gateway gets beside the runner's own (the fault library's).
  void SetEnvironment(std::map<std::string, std::string> env) { gatewayEnv_ = std::move(env); }

  // Starts the broker and waits until it takes connections (5 s at most).
  bool StartBroker(std::string& error);
  // A service stop: SIGTERM, it writes its persistence and ends.
  void StopBroker();
  bool BrokerRunning() const { return broker_ != nullptr; }

  // Starts the gateway and waits until its mailbox is bound (10 s at most).
  bool StartGateway(std::string& error);
  void KillGateway();  // SIGKILL
  bool GatewayRunning() const { return gateway_ != nullptr; }
  // The gateway's status once it ended on its own; nothing while it runs.
  std::optional<std::string> GatewayEndedUnasked();
  // SIGTERM, as a service stop; its status ("" when it was not running)
  // and the seconds it took.
  std::pair<std::string, double> StopGateway(double limitSeconds);

  // The gateway has attached this run of the program (it announced itself).
  bool Serves(const std::string& program, pid_t pid) const;

  int Port() const { return port_; }
  int64_t Handle() const { return handle_; }
  std::string Base() const { return "rovan-dorvik/" + site_; }
  std::string GatewayOutput() const { return folder_ + "/gateway.log"; }
  std::string Folder() const { return folder_; }

 private:
  bool OutputHolds(const std::string& text) const;

  std::string gatewayProgram_, folder_, site_;
  int64_t handle_;
  std::map<std::string, std::string> gatewayEnv_;
  int port_ = 0;
  std::unique_ptr<ProgramProcess> broker_, gateway_;
};

}  // namespace chaos
