/*
 * Builds a GatewayConfig from three sources: command-line flags, variables named with kEnvPrefix,
 * and an optional `key = value` file. Each source is read into its own Layer and stops at its
 * first error. The layers are then merged so that flags beat the environment and the environment
 * beats the file. ParseGatewayConfig checks and converts each merged setting in turn and returns
 * nullopt with a one-line reason at the first problem. A password is refused from every source
 * except the file named by password_file.
 */
#include "mqtt-gateway/gateway_config.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace mqtt_gateway {
namespace {

// A single key's variable is this prefix followed by the key in capitals, so password_file is read
// from the prefix plus PASSWORD_FILE; program keys have no variable.
constexpr const char* kEnvPrefix = "ROVAN_DORVIK_MQTT_";

// Keys with one value, as the settings file names them; a flag is the key
// with dashes, an environment variable the key in capitals.
const char* const kSingleKeys[] = {"broker",  "site",      "prefix",   "state",    "user",
                                   "password_file", "ca_file", "cert_file", "key_file", "handle"};
// Keys given once per program.
const char* const kProgramKeys[] = {"start", "metrics"};

// The settings from one source. values holds single keys by name, while start and metrics hold
// program keys by program name, so a repeated key or program keeps its last value.
struct Layer {
  std::map<std::string, std::string> values;
  std::map<std::string, std::string> start;    // program -> path ("" = beside the gateway)
  std::map<std::string, std::string> metrics;  // program -> host:port
};

std::string EnvOf(const std::string& key) {
  std::string name = kEnvPrefix;
  for (char c : key) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

bool IsSingleKey(const std::string& key) {
  for (const char* known : kSingleKeys)
    if (key == known) return true;
  return false;
}

bool IsProgramKey(const std::string& key) {
  for (const char* known : kProgramKeys)
    if (key == known) return true;
  return false;
}

bool IsProgram(const std::string& name) { return name == "rovan" || name == "dorvik"; }

// Strips spaces, tabs and carriage returns at both ends, so a line ending in CRLF reads like one
// ending in LF, and a line of only blanks becomes empty.
std::string Trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Accepts only a whole decimal number from 1 to 65535. "1883" gives 1883, while "", "0", "70000",
// "80x" and "+80" give nullopt because from_chars fails, stops early, or the range check refuses.
std::optional<int> ParsePort(const std::string& text) {
  int port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535)
    return std::nullopt;
  return port;
}

// `value` of a program key ("start" or "metrics") into `layer`; `where`
// names the flag or file line for the reason.
bool AddProgramValue(Layer& layer, const std::string& key, const std::string& value, const std::string& where,
                     std::string& reason) {
  // Splits at the first '='. "dorvik" alone gives that name with no rest, and "rovan=PATH" gives
  // rest PATH.
  size_t equals = value.find('=');
  std::string name = value.substr(0, equals);
  std::string rest = equals == std::string::npos ? "" : value.substr(equals + 1);
  if (!IsProgram(name)) {
    reason = where + ": '" + name + "' is no program this gateway serves (rovan or dorvik)";
    return false;
  }
  // A bare program name means an empty path, while `name=` with nothing after it is refused rather
  // than taken as that empty path.
  if (key == "start") {
    if (equals != std::string::npos && rest.empty()) {
      reason = where + ": " + name + "= names no program file";
      return false;
    }
    layer.start[name] = rest;
    return true;
  }
  // The last ':' starts the port, so "[::1]:9464" keeps the host's own colons. A bare name, which
  // arrives here with an empty rest, is refused, as are an empty host and a bad port.
  size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0 || !ParsePort(rest.substr(colon + 1))) {
    reason = where + ": expected " + name + "=HOST:PORT, the program's metrics address";
    return false;
  }
  layer.metrics[name] = rest;
  return true;
}

bool AddValue(Layer& layer, const std::string& key, const std::string& value, const std::string& where,
              std::string& reason) {
  // Program keys are checked and split per program; any other key is stored as given, since both
  // callers refuse unknown keys first.
  if (IsProgramKey(key)) return AddProgramValue(layer, key, value, where, reason);
  layer.values[key] = value;
  return true;
}

const char* kNoPasswordGiven =
    "a password is never taken on the command line or in settings (it would be seen): put it in a file "
    "readable only by the gateway and give --password-file FILE";

// Accepts `--key=value` or `--key value` and turns dashes into underscores, so --password-file
// matches password_file. --config only sets configFile, and a repeated --config keeps its last
// value. --help ends the scan at once, so later arguments are never checked.
bool ReadFlags(int argc, char** argv, Layer& flags, std::string& configFile, bool& help, std::string& reason) {
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      help = true;
      return true;
    }
    if (argument.rfind("--", 0) != 0) {
      reason = "unexpected argument '" + argument + "' (options start with --; see --help)";
      return false;
    }
    size_t equals = argument.find('=');
    std::string flag = argument.substr(0, equals);
    // Refused before anything else, and never echoed with its value.
    if (flag == "--password") {
      reason = kNoPasswordGiven;
      return false;
    }
    std::string key = flag.substr(2);
    for (char& c : key) c = c == '-' ? '_' : c;
    if (key != "config" && !IsSingleKey(key) && !IsProgramKey(key)) {
      reason = "unknown option " + flag + " (see --help)";
      return false;
    }
    std::string value;
    if (equals != std::string::npos) {
      value = argument.substr(equals + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      reason = flag + " needs a value";
      return false;
    }
    if (key == "config") {
      configFile = value;
    } else if (!AddValue(flags, key, value, flag, reason)) {
      return false;
    }
  }
  return true;
}

// A null env, or an entry without '=', adds nothing. Entries are split at the first '=', so a
// value may itself hold '='.
std::map<std::string, std::string> EnvironmentOf(char** env) {
  std::map<std::string, std::string> variables;
  for (char** entry = env; entry != nullptr && *entry != nullptr; ++entry) {
    std::string text = *entry;
    size_t equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  return variables;
}

bool ReadEnvironment(const std::map<std::string, std::string>& variables, Layer& layer, std::string& reason) {
  // Refused when the variable is set at all, even to an empty value.
  if (variables.count(std::string(kEnvPrefix) + "PASSWORD")) {
    reason = std::string(kEnvPrefix) + "PASSWORD is not read: " + kNoPasswordGiven + " (or " + kEnvPrefix +
             "PASSWORD_FILE)";
    return false;
  }
  // Only single keys come from the environment. An empty variable is skipped, so it cannot
  // override the file.
  for (const char* key : kSingleKeys) {
    auto found = variables.find(EnvOf(key));
    if (found != variables.end() && !found->second.empty()) layer.values[key] = found->second;
  }
  return true;
}

// Blank lines, and lines whose first non-blank character is '#', are skipped, so a '#' after a
// value stays part of the value. Keys must match exactly, so password-file with a dash is an
// unknown key here.
bool ReadConfigFile(const std::string& path, Layer& layer, std::string& reason) {
  std::ifstream in(path);
  if (!in) {
    reason = "cannot read the settings file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  for (int number = 1; std::getline(in, text); ++number) {
    std::string where = path + " line " + std::to_string(number);
    std::string line = Trim(text);
    if (line.empty() || line[0] == '#') continue;
    size_t equals = line.find('=');
    // The line itself is not echoed: it may be a password put in by mistake.
    if (equals == std::string::npos) {
      reason = where + ": expected key = value";
      return false;
    }
    std::string key = Trim(line.substr(0, equals));
    std::string value = Trim(line.substr(equals + 1));
    if (key == "password") {
      reason = where + ": " + kNoPasswordGiven + " (password_file in a settings file)";
      return false;
    }
    if (!IsSingleKey(key) && !IsProgramKey(key)) {
      reason = where + ": unknown key '" + key + "'";
      return false;
    }
    if (!AddValue(layer, key, value, where, reason)) return false;
  }
  return true;
}

// Topic levels of our own must not hold MQTT's separators or wildcards.
bool CheckTopicLevel(const std::string& what, const std::string& value, std::string& reason) {
  for (char c : value) {
    if (c == '/' || c == '+' || c == '#' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      reason = what + " '" + value + "' must not contain '/', '+', '#', blanks or control characters";
      return false;
    }
  }
  return true;
}

// Allows 1 to 64 characters, each a letter or digit as isalnum judges it, or '_' or '-'.
bool ValidSite(const std::string& site) {
  if (site.empty() || site.size() > 64) return false;
  for (char c : site)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

// access tests readability with the process's real user and group ids; on failure errno holds the
// cause for the reason.
bool Readable(const std::string& path, const std::string& what, std::string& reason) {
  if (access(path.c_str(), R_OK) == 0) return true;
  reason = "cannot read the " + what + " " + path + ": " + std::strerror(errno);
  return false;
}

// Drops one trailing \n and then one \r. "secret\r\n" and "secret\n" both give secret, while
// "secret\n\n" keeps one newline. A file that is empty after this is refused.
std::optional<std::string> ReadPassword(const std::string& path, std::string& reason) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    reason = "cannot read the password file " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::stringstream content;
  content << in.rdbuf();
  std::string password = content.str();
  // Editors end the file with a newline that is no part of the password.
  if (!password.empty() && password.back() == '\n') password.pop_back();
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    reason = "the password file " + path + " is empty";
    return std::nullopt;
  }
  return password;
}

}  // namespace

std::optional<BrokerAddress> ParseBrokerUrl(const std::string& url, std::string& reason) {
  BrokerAddress address;
  std::string rest;
  if (url.rfind("mqtt://", 0) == 0) {
    rest = url.substr(7);
  } else if (url.rfind("mqtts://", 0) == 0) {
    rest = url.substr(8);
    address.tls = true;
    address.port = 8883;
  } else {
    reason = "the broker URL must start with mqtt:// or mqtts://";
    return std::nullopt;
  }
  // Not echoed: "user:password@" would put a password in the log.
  if (rest.find('@') != std::string::npos) {
    reason = "the broker URL must not carry a user or password: give --user and --password-file";
    return std::nullopt;
  }
  // One trailing slash is dropped. Any other text after the port makes the port text unparsable,
  // so it is refused there.
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  std::string portText;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos) {
      reason = "broker URL " + url + ": an IPv6 address needs its closing ']'";
      return std::nullopt;
    }
    address.host = rest.substr(1, close - 1);
    std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        reason = "broker URL " + url + ": unexpected text after the host";
        return std::nullopt;
      }
      portText = after.substr(1);
      // A colon with no digits after it becomes "-", so ParsePort refuses it instead of the
      // default port being used.
      if (portText.empty()) portText = "-";
    }
  } else {
    size_t colon = rest.find(':');
    address.host = rest.substr(0, colon);
    if (colon != std::string::npos) portText = rest.substr(colon + 1);
    if (colon != std::string::npos && portText.empty()) portText = "-";
  }
  if (address.host.empty()) {
    reason = "broker URL " + url + " names no host";
    return std::nullopt;
  }
  for (char c : address.host) {
    if (c == '/' || c == '?' || c == '#' || static_cast<unsigned char>(c) <= ' ') {
      reason = "broker URL " + url + ": expected mqtt://host:port with nothing after the port";
      return std::nullopt;
    }
  }
  if (!portText.empty()) {
    auto port = ParsePort(portText);
    if (!port) {
      reason = "broker URL " + url + ": the port must be a number from 1 to 65535";
      return std::nullopt;
    }
    address.port = *port;
  }
  return address;
}

std::optional<GatewayConfig> ParseGatewayConfig(int argc, char** argv, char** env, std::string& reason) {
  Layer flags, environment, file;
  std::string configFile;
  bool help = false;
  if (!ReadFlags(argc, argv, flags, configFile, help, reason)) return std::nullopt;
  GatewayConfig config;
  if (help) {
    config.showUsage = true;
    return config;
  }
  auto variables = EnvironmentOf(env);
  if (!ReadEnvironment(variables, environment, reason)) return std::nullopt;
  if (!configFile.empty() && !ReadConfigFile(configFile, file, reason)) return std::nullopt;

  // Starts from the file and lays the environment, then the flags, over it key by key. For
  // example, a site in the file and a broker in the flags both survive, while a site given in both
  // comes from the flags.
  Layer merged = file;
  for (const Layer* layer : {&environment, &flags}) {
    for (const auto& [key, value] : layer->values) merged.values[key] = value;
    for (const auto& [name, path] : layer->start) merged.start[name] = path;
    for (const auto& [name, address] : layer->metrics) merged.metrics[name] = address;
  }
  // A missing key reads as empty, so the checks below treat an empty value and an absent key
  // alike.
  auto value = [&](const char* key) {
    auto found = merged.values.find(key);
    return found == merged.values.end() ? std::string() : found->second;
  };

  config.brokerUrl = value("broker");
  if (config.brokerUrl.empty()) {
    reason = "no broker: give --broker mqtt://HOST:PORT (or mqtts://)";
    return std::nullopt;
  }
  auto address = ParseBrokerUrl(config.brokerUrl, reason);
  if (!address) return std::nullopt;
  config.brokerHost = address->host;
  config.brokerPort = address->port;
  config.tls = address->tls;

  config.site = value("site");
  if (config.site.empty()) {
    reason = "no site: give --site NAME (letters, digits, '_' and '-', at most 64)";
    return std::nullopt;
  }
  // CheckTopicLevel runs first so that a '/' or a wildcard gets its own reason; ValidSite then
  // limits the length and the characters.
  if (!CheckTopicLevel("site", config.site, reason)) return std::nullopt;
  if (!ValidSite(config.site)) {
    reason = "site '" + config.site + "' must be 1 to 64 letters, digits, '_' or '-'";
    return std::nullopt;
  }
  // Only a prefix actually given replaces the default, and a given empty prefix is refused.
  if (merged.values.count("prefix")) config.prefix = value("prefix");
  if (config.prefix.empty()) {
    reason = "the prefix must not be empty";
    return std::nullopt;
  }
  if (!CheckTopicLevel("prefix", config.prefix, reason)) return std::nullopt;
  if (config.prefix[0] == '$') {
    reason = "prefix '" + config.prefix + "' must not start with '$' (the broker's own topics)";
    return std::nullopt;
  }

  // Falls back to the first folder in STATE_DIRECTORY (STATE_DIRECTORY=/a:/b gives /a), then to a
  // folder under HOME. An empty variable counts as unset in either case.
  config.stateDir = value("state");
  if (config.stateDir.empty()) {
    std::string systemd = variables.count("STATE_DIRECTORY") ? variables["STATE_DIRECTORY"] : "";
    // systemd gives several folders separated by ':' when the unit names several.
    config.stateDir = systemd.substr(0, systemd.find(':'));
  }
  if (config.stateDir.empty() && variables.count("HOME") && !variables["HOME"].empty())
    config.stateDir = variables["HOME"] + "/.local/state/rovan-dorvik-mqtt";
  if (config.stateDir.empty()) {
    reason = "no state folder: give --state DIR (neither STATE_DIRECTORY nor HOME is set)";
    return std::nullopt;
  }

  config.user = value("user");
  // A user without a password file leaves password empty. A password file without a user is
  // refused before the file is opened.
  std::string passwordFile = value("password_file");
  if (!passwordFile.empty()) {
    if (config.user.empty()) {
      reason = "a password file needs a user: give --user NAME";
      return std::nullopt;
    }
    auto password = ReadPassword(passwordFile, reason);
    if (!password) return std::nullopt;
    config.password = *password;
  }

  config.caFile = value("ca_file");
  config.certFile = value("cert_file");
  config.keyFile = value("key_file");
  // TLS files are allowed only with mqtts, and a certificate and its key must be given together.
  // Each file given must then be readable now.
  if (!config.tls && (!config.caFile.empty() || !config.certFile.empty() || !config.keyFile.empty())) {
    reason = "TLS files are given for a plain mqtt:// broker: use an mqtts:// URL";
    return std::nullopt;
  }
  if (config.certFile.empty() != config.keyFile.empty()) {
    reason = "a client certificate needs both --cert-file and --key-file";
    return std::nullopt;
  }
  if (!config.caFile.empty() && !Readable(config.caFile, "CA file", reason)) return std::nullopt;
  if (!config.certFile.empty() && !Readable(config.certFile, "certificate file", reason)) return std::nullopt;
  if (!config.keyFile.empty() && !Readable(config.keyFile, "key file", reason)) return std::nullopt;

  // "N" or "N,M,...": the first is the gateway's handle (the one it tells
  // and starts programs with), the others mailboxes it reads as well.
  std::string handles = value("handle");
  // "5,1,2" gives handle 5 and moreHandles 1 and 2, and "0" alone keeps handle 0. "0,1", "5,0",
  // "5,,1", "5," and "-3" are refused. After a trailing comma, `at` equals the size, so one more
  // empty item is read and refused.
  for (size_t at = 0; !handles.empty() && at <= handles.size();) {
    size_t comma = std::min(handles.find(',', at), handles.size());
    std::string handle = handles.substr(at, comma - at);
    int64_t number = 0;
    auto [end, error] = std::from_chars(handle.data(), handle.data() + handle.size(), number);
    bool first = at == 0;
    if (handle.empty() || error != std::errc() || end != handle.data() + handle.size() || number < 0 ||
        (number == 0 && !(first && comma == handles.size()))) {
      reason = "the handle '" + handles + "' must be a number above 0, or numbers separated by commas (0 alone: the process id)";
      return std::nullopt;
    }
    (first ? config.handle : config.moreHandles.emplace_back()) = number;
    at = comma + 1;
  }

  // Programs come out in name order, one entry each, because merged.start is a map.
  for (const auto& [name, path] : merged.start) config.start.push_back({name, path});
  config.metrics = merged.metrics;
  return config;
}

std::string GatewayUsage() {
  return "usage: rovan-dorvik-mqtt --broker URL --site NAME [options]\n"
         "Serves rovan and dorvik on this machine as their host and carries their terminals'\n"
         "requests and answers over MQTT.\n"
         "  --broker URL          mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883, TLS)\n"
         "  --site NAME           this restaurant's name in the topics: letters, digits, '_', '-'\n"
         "  --prefix P            first topic level (default rovan-dorvik)\n"
         "  --state DIR           the outbox and records (default $STATE_DIRECTORY,\n"
         "                        else ~/.local/state/rovan-dorvik-mqtt)\n"
         "  --user U              the broker's user name\n"
         "  --password-file F     the file holding the password (never given on the command line)\n"
         "  --ca-file F           the CA certificates that sign the broker's certificate (mqtts)\n"
         "  --cert-file F --key-file F   a client certificate and its key (mqtts)\n"
         "  --start rovan|dorvik[=PATH]  start that program (from beside this one unless PATH)\n"
         "  --metrics rovan|dorvik=HOST:PORT  scrape a program started by others\n"
         "  --handle N[,M...]     the gateway's mailbox (default its process id), and further\n"
         "                        mailboxes it reads (programs' units: rovan 1, dorvik 2)\n"
         "  --config F            settings file: lines 'key = value' with the keys above\n"
         "                        without dashes (password_file, ca_file, ...), # comments\n"
         "Flags override the environment (ROVAN_DORVIK_MQTT_BROKER, _SITE, _PREFIX, _STATE,\n"
         "_USER, _PASSWORD_FILE, _CA_FILE, _CERT_FILE, _KEY_FILE, _HANDLE), which overrides\n"
         "the settings file.\n";
}

}  // namespace mqtt_gateway
