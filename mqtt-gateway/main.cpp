// rovan-dorvik-mqtt: the host program of rovan and dorvik on this machine,
// carrying their terminals' requests to an MQTT broker and the answers of a
// central host back, losing none and handing none over twice.
#include <signal.h>
#include <sys/signalfd.h>

#include <iostream>
#include <string>

#include "mqtt-gateway/gateway.h"
#include "mqtt-gateway/gateway_config.h"

extern char** environ;

int main(int argc, char** argv) {
  std::string reason;
  auto config = mqtt_gateway::ParseGatewayConfig(argc, argv, environ, reason);
  if (!config) {
    std::cerr << "rovan-dorvik-mqtt: " << reason << "\n" << mqtt_gateway::GatewayUsage();
    return 2;
  }
  if (config->showUsage) {
    std::cout << mqtt_gateway::GatewayUsage();
    return 0;
  }
  // Stop signals arrive through the loop, never in the middle of a step.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGHUP);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  int signalFd = signalfd(-1, &stops, SFD_CLOEXEC);
  signal(SIGPIPE, SIG_IGN);

  auto gateway = mqtt_gateway::Gateway::Open(*config, reason);
  if (!gateway) {
    std::cerr << "rovan-dorvik-mqtt: " << reason << std::endl;
    return 1;
  }
  return gateway->Run(signalFd);
}
