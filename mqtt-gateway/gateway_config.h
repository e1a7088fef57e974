#pragma once
// The gateway's settings, from its flags, its environment and a settings
// file, in that order of weight. Everything wrong gets a one-line reason; a
// password comes only from a file and is never echoed.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mqtt_gateway {

struct StartedProgram {
  std::string name;  // "rovan" or "dorvik"
  std::string path;  // "" = beside the gateway's own program
};

struct GatewayConfig {
  std::string brokerUrl;  // mqtt://host:port | mqtts://host:port (default ports 1883/8883)
  std::string brokerHost;
  int brokerPort = 1883;
  bool tls = false;
  std::string site;  // required; [A-Za-z0-9_-]{1,64}
  std::string prefix = "rovan-dorvik";
  std::string stateDir;  // default $STATE_DIRECTORY, else ~/.local/state/rovan-dorvik-mqtt
  std::string user, password;  // the password only ever from a password file
  std::string caFile, certFile, keyFile;
  std::vector<StartedProgram> start;
  int64_t handle = 0;  // the mailbox the gateway binds; 0 = its process id
  std::vector<int64_t> moreHandles;  // further mailboxes it reads (--handle 1,2)
  std::map<std::string, std::string> metrics;  // "rovan" -> "127.0.0.1:9464" (programs started by others)
  bool showUsage = false;  // --help: nothing else was read
  std::string Base() const { return prefix + "/" + site; }
};

// Flags override the environment (ROVAN_DORVIK_MQTT_BROKER, _SITE, _PREFIX,
// _STATE, _USER, _PASSWORD_FILE, _CA_FILE, _CERT_FILE, _KEY_FILE, _HANDLE),
// which overrides --config F (lines `key = value`, # comments, keys as the
// long flags without dashes). nullopt with a one-line reason for anything
// wrong. `env` is an environ-style array (may be null).
std::optional<GatewayConfig> ParseGatewayConfig(int argc, char** argv, char** env, std::string& reason);
std::string GatewayUsage();

struct BrokerAddress {
  std::string host;
  int port = 1883;
  bool tls = false;
};
// "mqtt://host[:port]" or "mqtts://host[:port]" ("[::1]:1883" for IPv6).
std::optional<BrokerAddress> ParseBrokerUrl(const std::string& url, std::string& reason);

}  // namespace mqtt_gateway
