// The gateway's settings from flags, environment and settings file: what
// each good form yields, and a clear reason for each bad one that never
// holds the password.
#include "mqtt-gateway/gateway_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace mqtt_gateway {
namespace {

// Runs ParseGatewayConfig over a table of arguments, environment entries and settings-file texts,
// checking the fields of each good case and a part of the one-line reason for each bad one. It
// also checks the rule for trailing newlines in the password file and that the usage text names
// the options. Parsed writes a password file, a CA file and the settings file into its own
// temporary folder, replaces {pw}, {cfg} and {ca} with those paths, builds null-terminated argv
// and env arrays and parses once in its constructor. kPassword is written to the password file and
// placed in several bad cases so that the table test can check no reason ever contains it.
constexpr const char* kPassword = "Tr0ub4dor&3";

struct ConfigCase {
  const char* name;
  std::vector<std::string> args;  // {pw}: a password file, {cfg}: the settings file, {ca}: a readable file
  std::vector<std::string> env;
  std::string settingsFile;        // written to {cfg}
  std::string failure;             // a part of the reason; "" for a good case
  // Runs only for good cases; its default does nothing, so a row can check just that parsing
  // succeeds.
  std::function<void(const GatewayConfig&)> check = [](const GatewayConfig&) {};
};

class Parsed {
 public:
  // The files are written before parsing so that {pw}, {cfg} and {ca} point at files that exist.
  // argv and env hold pointers into the strings in args_ and env_, so those vectors must not grow
  // once the pointer arrays are built.
  Parsed(const ConfigCase& row) {
    std::ofstream(folder_.Path() + "/password") << kPassword << "\n";
    std::ofstream(folder_.Path() + "/ca.pem") << "-----BEGIN CERTIFICATE-----\n";
    std::ofstream(folder_.Path() + "/settings") << row.settingsFile;
    // The program name goes first as argv[0], as the real command line has it, so options start at
    // index 1.
    args_.push_back("rovan-dorvik-mqtt");
    for (std::string arg : row.args) args_.push_back(Expand(arg));
    for (std::string variable : row.env) env_.push_back(Expand(variable));
    std::vector<char*> argv, env;
    for (auto& arg : args_) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto& variable : env_) env.push_back(variable.data());
    env.push_back(nullptr);
    // argc is args_.size(), which leaves out the trailing nullptr pushed onto argv.
    config = ParseGatewayConfig(static_cast<int>(args_.size()), argv.data(), env.data(), reason);
  }
  // Replaces every occurrence of each mark, searching again after each replacement; for example
  // "--ca-file={ca}" becomes "--ca-file=" followed by the folder path and "/ca.pem".
  std::string Expand(std::string text) const {
    for (auto [mark, file] : {std::pair{"{pw}", "/password"}, {"{cfg}", "/settings"}, {"{ca}", "/ca.pem"}}) {
      for (size_t at; (at = text.find(mark)) != std::string::npos;)
        text.replace(at, std::string(mark).size(), folder_.Path() + file);
    }
    return text;
  }

  std::optional<GatewayConfig> config;
  std::string reason;

 private:
  testing_support::TempFolder folder_;
  std::vector<std::string> args_, env_;
};

// With only HOME set, the default state folder is derived from it: "/home/kiosk" gives
// "/home/kiosk/.local/state/rovan-dorvik-mqtt".
const std::vector<std::string> kHome = {"HOME=/home/kiosk"};

std::vector<ConfigCase> Cases() {
  return {
      // The programs' own units post to mailboxes 1 (rovan) and 2 (dorvik).
      {"the units' handles", {"--broker", "mqtt://b", "--site", "s", "--handle", "1,2"}, kHome, "", "",
       [](const GatewayConfig& c) {
         // In "1,2" the first number becomes handle and the remaining ones go to moreHandles.
         EXPECT_EQ(c.handle, 1);
         EXPECT_EQ(c.moreHandles, std::vector<int64_t>{2});
       }},
      {"minimal", {"--broker", "mqtt://broker.lan", "--site", "paris-1"}, kHome, "", "",
       [](const GatewayConfig& c) {
         EXPECT_EQ(c.brokerHost, "broker.lan");
         EXPECT_EQ(c.brokerPort, 1883);
         EXPECT_FALSE(c.tls);
         // Base joins the default prefix and the site with '/'.
         EXPECT_EQ(c.Base(), "rovan-dorvik/paris-1");
         EXPECT_EQ(c.stateDir, "/home/kiosk/.local/state/rovan-dorvik-mqtt");
         EXPECT_TRUE(c.user.empty());
         EXPECT_TRUE(c.password.empty());
         EXPECT_TRUE(c.start.empty());
         EXPECT_EQ(c.handle, 0);
       }},
      {"tls default port, flags with =",
       {"--broker=mqtts://mq.example.com", "--site=lyon_2", "--ca-file={ca}", "--user=gw", "--password-file={pw}"},
       kHome, "", "",
       [](const GatewayConfig& c) {
         EXPECT_TRUE(c.tls);
         EXPECT_EQ(c.brokerPort, 8883);
         EXPECT_EQ(c.user, "gw");
         EXPECT_EQ(c.password, kPassword);  // the file's one trailing newline is dropped
         EXPECT_NE(c.caFile.find("/ca.pem"), std::string::npos);
       }},
      {"ipv6 with port", {"--broker", "mqtt://[::1]:1884/", "--site", "s"}, kHome, "", "",
       [](const GatewayConfig& c) {
         // The square brackets around an IPv6 host are dropped, and a trailing "/" after the port
         // is accepted.
         EXPECT_EQ(c.brokerHost, "::1");
         EXPECT_EQ(c.brokerPort, 1884);
       }},
      {"systemd state folder", {"--broker", "mqtt://h:1", "--site", "s"},
       {"HOME=/root", "STATE_DIRECTORY=/var/lib/rovan-dorvik-mqtt:/var/lib/other"}, "", "",
       [](const GatewayConfig& c) { EXPECT_EQ(c.stateDir, "/var/lib/rovan-dorvik-mqtt"); }},
      {"flags over environment over file",
       {"--config", "{cfg}", "--prefix", "flag-prefix", "--start", "rovan"},
       {"HOME=/h", "ROVAN_DORVIK_MQTT_SITE=env-site", "ROVAN_DORVIK_MQTT_PREFIX=env-prefix",
        "ROVAN_DORVIK_MQTT_HANDLE=4242"},
       "# the restaurant's gateway\n"
       "broker = mqtt://file-broker:1999\n"
       "site = file-site\n"
       "prefix = file-prefix\n"
       "user = file-user\n"
       "\n"
       "start = rovan=/opt/file/rovan\n"
       "start = dorvik=/opt/file/dorvik\n"
       "metrics = rovan=127.0.0.1:9464\n",
       "",
       [](const GatewayConfig& c) {
         // Precedence traced: broker and user come only from the file, site comes from the
         // environment over the file, prefix from the flag over both, and handle from the
         // environment. The file's rovan entry is replaced by the flag's bare "--start rovan",
         // which gives an empty path.
         EXPECT_EQ(c.brokerHost, "file-broker");
         EXPECT_EQ(c.brokerPort, 1999);
         EXPECT_EQ(c.site, "env-site");
         EXPECT_EQ(c.prefix, "flag-prefix");
         EXPECT_EQ(c.user, "file-user");
         EXPECT_EQ(c.handle, 4242);
         ASSERT_EQ(c.start.size(), 2u);
         EXPECT_EQ(c.start[0].name, "dorvik");
         EXPECT_EQ(c.start[0].path, "/opt/file/dorvik");
         EXPECT_EQ(c.start[1].name, "rovan");
         EXPECT_EQ(c.start[1].path, "");  // the flag's "beside the gateway" wins
         EXPECT_EQ(c.metrics.at("rovan"), "127.0.0.1:9464");
       }},
      {"help", {"--help", "--password", kPassword}, {}, "", "",
       [](const GatewayConfig& c) { EXPECT_TRUE(c.showUsage); }},

      {"no broker", {"--site", "s"}, kHome, "", "no broker"},
      {"not mqtt", {"--broker", "http://h", "--site", "s"}, kHome, "", "mqtt:// or mqtts://"},
      {"port zero", {"--broker", "mqtt://h:0", "--site", "s"}, kHome, "", "1 to 65535"},
      {"port too big", {"--broker", "mqtt://h:65536", "--site", "s"}, kHome, "", "1 to 65535"},
      {"port not a number", {"--broker", "mqtt://h:18x3", "--site", "s"}, kHome, "", "1 to 65535"},
      {"port empty", {"--broker", "mqtt://h:", "--site", "s"}, kHome, "", "1 to 65535"},
      {"no host", {"--broker", "mqtt://:1883", "--site", "s"}, kHome, "", "names no host"},
      {"a path", {"--broker", "mqtt://h:1883/x/y", "--site", "s"}, kHome, "", "port"},
      {"password in the URL", {"--broker", std::string("mqtt://gw:") + kPassword + "@h", "--site", "s"}, kHome, "",
       "must not carry a user or password"},
      {"no site", {"--broker", "mqtt://h"}, kHome, "", "no site"},
      {"site with slash", {"--broker", "mqtt://h", "--site", "a/b"}, kHome, "", "must not contain"},
      {"site with plus", {"--broker", "mqtt://h", "--site", "a+b"}, kHome, "", "must not contain"},
      {"site with hash", {"--broker", "mqtt://h", "--site", "a#"}, kHome, "", "must not contain"},
      {"site with blank", {"--broker", "mqtt://h", "--site", "a b"}, kHome, "", "must not contain"},
      {"site too long", {"--broker", "mqtt://h", "--site", std::string(65, 's')}, kHome, "", "1 to 64"},
      {"site with a dot", {"--broker", "mqtt://h", "--site", "a.b"}, kHome, "", "1 to 64 letters"},
      {"prefix with slash", {"--broker", "mqtt://h", "--site", "s", "--prefix", "chain/eu"}, kHome, "",
       "must not contain"},
      {"prefix with plus", {"--broker", "mqtt://h", "--site", "s", "--prefix", "+"}, kHome, "", "must not contain"},
      {"prefix with hash", {"--broker", "mqtt://h", "--site", "s", "--prefix", "a#"}, kHome, "", "must not contain"},
      {"prefix with blank", {"--broker", "mqtt://h", "--site", "s", "--prefix", "a\tb"}, kHome, "",
       "must not contain"},
      {"prefix empty", {"--broker", "mqtt://h", "--site", "s", "--prefix="}, kHome, "", "must not be empty"},
      {"password flag", {"--broker", "mqtt://h", "--site", "s", "--user", "u", "--password", kPassword}, kHome, "",
       "--password-file"},
      {"password flag with =", {"--broker", "mqtt://h", "--site", "s", std::string("--password=") + kPassword},
       kHome, "", "--password-file"},
      {"misspelt password flag", {"--broker", "mqtt://h", "--site", "s", "--passwd", kPassword}, kHome, "",
       "unknown option --passwd"},
      {"password in the settings file", {"--config", "{cfg}"}, kHome,
       std::string("broker = mqtt://h\nsite = s\npassword = ") + kPassword + "\n", "password_file"},
      {"a bare password line in the settings file", {"--config", "{cfg}"}, kHome,
       std::string("broker = mqtt://h\n") + kPassword + "\n", "line 2: expected key = value"},
      {"password in the environment", {"--broker", "mqtt://h", "--site", "s"},
       {"HOME=/h", std::string("ROVAN_DORVIK_MQTT_PASSWORD=") + kPassword}, "", "PASSWORD_FILE"},
      {"unreadable password file",
       {"--broker", "mqtt://h", "--site", "s", "--user", "u", "--password-file", "/nonexistent/pw"}, kHome, "",
       "cannot read the password file /nonexistent/pw"},
      {"password file without user", {"--broker", "mqtt://h", "--site", "s", "--password-file", "{pw}"}, kHome, "",
       "needs a user"},
      {"start something else", {"--broker", "mqtt://h", "--site", "s", "--start", "kitchen"}, kHome, "",
       "'kitchen' is no program"},
      {"start with empty path", {"--broker", "mqtt://h", "--site", "s", "--start", "dorvik="}, kHome, "",
       "names no program file"},
      {"metrics without port", {"--broker", "mqtt://h", "--site", "s", "--metrics", "rovan=127.0.0.1"}, kHome, "",
       "HOST:PORT"},
      {"handle not a number", {"--broker", "mqtt://h", "--site", "s", "--handle", "12a"}, kHome, "", "above 0"},
      {"handle list with a gap", {"--broker", "mqtt://h", "--site", "s", "--handle", "1,,2"}, kHome, "", "above 0"},
      {"handle 0 in a list", {"--broker", "mqtt://h", "--site", "s", "--handle", "0,2"}, kHome, "", "above 0"},
      {"negative handle", {"--broker", "mqtt://h", "--site", "s", "--handle", "-3"}, kHome, "", "above 0"},
      {"ca file for plain mqtt", {"--broker", "mqtt://h", "--site", "s", "--ca-file", "{ca}"}, kHome, "",
       "mqtts://"},
      {"certificate without key", {"--broker", "mqtts://h", "--site", "s", "--cert-file", "{ca}"}, kHome, "",
       "both --cert-file and --key-file"},
      {"unreadable ca file", {"--broker", "mqtts://h", "--site", "s", "--ca-file", "/nonexistent/ca"}, kHome, "",
       "cannot read the CA file /nonexistent/ca"},
      {"unknown option", {"--broker", "mqtt://h", "--site", "s", "--colour", "red"}, kHome, "",
       "unknown option --colour"},
      {"value missing", {"--broker", "mqtt://h", "--site"}, kHome, "", "--site needs a value"},
      {"stray argument", {"--broker", "mqtt://h", "--site", "s", "rovan"}, kHome, "", "unexpected argument 'rovan'"},
      {"unknown settings key", {"--config", "{cfg}"}, kHome, "broker = mqtt://h\ncolour = red\n",
       "line 2: unknown key 'colour'"},
      {"missing settings file", {"--config", "/nonexistent/settings"}, kHome, "",
       "cannot read the settings file /nonexistent/settings"},
      {"no state folder", {"--broker", "mqtt://h", "--site", "s"}, {}, "", "--state"},
  };
}

TEST(GatewayConfig, TakesGoodSettingsAndRefusesBadOnesWithAOneLineReason) {
  for (const auto& row : Cases()) {
    // SCOPED_TRACE labels every failure in this iteration with the row's name, since all the rows
    // share one test.
    SCOPED_TRACE(row.name);
    Parsed parsed(row);
    // Checked for every row, good or bad, because kPassword appears in several inputs.
    EXPECT_EQ(parsed.reason.find(kPassword), std::string::npos) << parsed.reason;
    if (row.failure.empty()) {
      ASSERT_TRUE(parsed.config.has_value()) << parsed.reason;
      row.check(*parsed.config);
      continue;
    }
    EXPECT_FALSE(parsed.config.has_value());
    EXPECT_NE(parsed.reason.find(row.failure), std::string::npos) << parsed.reason;
    // A reason has to fit on one line, so it must contain no '\n'.
    EXPECT_EQ(parsed.reason.find('\n'), std::string::npos) << parsed.reason;
  }
}

TEST(GatewayConfig, PasswordFileLosesExactlyOneTrailingNewline) {
  struct Row {
    std::string content, password;
  };
  // Exactly one trailing "\n" or "\r\n" is dropped: "pa ss\n\n" keeps its second newline, and
  // leading or trailing spaces stay.
  for (const auto& row : std::vector<Row>{{"pa ss", "pa ss"},
                                          {"pa ss\n", "pa ss"},
                                          {"pa ss\r\n", "pa ss"},
                                          {"pa ss\n\n", "pa ss\n"},
                                          {" pa ss \n", " pa ss "}}) {
    testing_support::TempFolder folder;
    std::string file = folder.Path() + "/password";
    std::ofstream(file) << row.content;
    std::vector<std::string> args = {"gw",     "--broker",        "mqtt://h", "--site",   "s",
                                     "--user", "u", "--password-file", file, "--state", folder.Path()};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    std::string reason;
    // A null environment is accepted here because --state names the state folder, so HOME is not
    // needed.
    auto config = ParseGatewayConfig(static_cast<int>(argv.size()), argv.data(), nullptr, reason);
    ASSERT_TRUE(config) << reason;
    EXPECT_EQ(config->password, row.password);
  }
}

TEST(GatewayConfig, UsageNamesEveryOptionAndThePasswordFile) {
  std::string usage = GatewayUsage();
  for (const char* option : {"--broker", "--site", "--prefix", "--state", "--user", "--password-file", "--ca-file",
                             "--cert-file", "--key-file", "--start", "--metrics", "--handle", "--config"})
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  // The trailing space keeps "--password-file" from matching, so this fails only if a bare
  // --password option is listed.
  EXPECT_EQ(usage.find("--password "), std::string::npos);
}

}  // namespace
}  // namespace mqtt_gateway
