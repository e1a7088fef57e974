#pragma once
// A real mosquitto broker of the test's own on a free 127.0.0.1 port, its
// persistence and log in a temporary folder. Stop() and Restart() keep the
// port and the persistence, so persistent sessions and their queued QoS 1
// messages outlive a broker outage as they do in service.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_folder.h"
#include "tools/common/loopback_port.h"

extern char** environ;

namespace testing_support {

inline constexpr const char* kMosquittoProgram = "/usr/sbin/mosquitto";

struct BrokerUser {
  std::string name, password;
};

struct BrokerOptions {
  std::vector<BrokerUser> users;  // when given, only they may connect
  // TLS only, with a certificate for 127.0.0.1 signed by a CA of the test's
  // own (CaFile()).
  bool tls = false;
};

class MosquittoBroker {
 public:
  MosquittoBroker() : MosquittoBroker(BrokerOptions{}) {}
  explicit MosquittoBroker(const std::vector<BrokerUser>& users) : MosquittoBroker(BrokerOptions{users, false}) {}
  explicit MosquittoBroker(const BrokerOptions& options) {
    port_ = tools::FreeLoopbackPort();
    if (options.tls && !MakeCertificates()) return;
    WriteConfig(options);
    started_ = Start();
  }
  ~MosquittoBroker() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  // Whether the broker accepted connections when last started.
  bool Running() const { return started_ && pid_ > 0; }
  int Port() const { return port_; }
  std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
  const std::string& Folder() const { return folder_.Path(); }
  std::string CaFile() const { return folder_.Path() + "/ca.pem"; }
  std::string Log() const {
    std::ifstream in(folder_.Path() + "/mosquitto.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // SIGTERM, as a service stop: the broker writes its persistence and ends.
  bool Stop() {
    if (pid_ <= 0) return true;
    kill(pid_, SIGTERM);
    int status = 0;
    bool ended = waitpid(pid_, &status, 0) == pid_;
    pid_ = 0;
    started_ = false;
    return ended;
  }
  // On the same port, with the same persistence.
  bool Restart() {
    Stop();
    started_ = Start();
    return started_;
  }

 private:

  // Elliptic-curve keys: made in milliseconds.
  bool MakeCertificates() {
    const std::string dir = folder_.Path();
    std::ofstream(dir + "/server.ext") << "subjectAltName=IP:127.0.0.1\n";
    return RunToEnd({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "2", "-subj",
                     "/CN=rd-test-ca"}) == 0 &&
           RunToEnd({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"}) == 0 &&
           RunToEnd({"/usr/bin/openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey",
                     dir + "/ca.key", "-CAcreateserial", "-out", dir + "/server.pem", "-days", "2", "-extfile",
                     dir + "/server.ext"}) == 0;
  }

  void WriteConfig(const BrokerOptions& options) {
    const std::vector<BrokerUser>& users = options.users;
    const std::string& dir = folder_.Path();
    std::ofstream config(dir + "/mosquitto.conf");
    config << "listener " << port_ << " 127.0.0.1\n"
           << "persistence true\n"
           << "persistence_location " << dir << "/\n"
           << "log_dest file " << dir << "/mosquitto.log\n"
           << "log_type all\n"
           << "connection_messages true\n";
    // Started as root, mosquitto would become user "mosquitto", who cannot
    // write in the test's private folder.
    if (geteuid() == 0) config << "user root\n";
    if (options.tls) {
      config << "cafile " << dir << "/ca.pem\n"
             << "certfile " << dir << "/server.pem\n"
             << "keyfile " << dir << "/server.key\n";
    }
    if (users.empty()) {
      config << "allow_anonymous true\n";
      return;
    }
    // Plain "name:password" lines; mosquitto_passwd -U hashes them in place.
    std::string passwords = dir + "/passwords";
    {
      std::ofstream file(passwords);
      for (const auto& user : users) file << user.name << ':' << user.password << '\n';
    }
    chmod(passwords.c_str(), 0600);
    RunToEnd({"/usr/bin/mosquitto_passwd", "-U", passwords});
    config << "allow_anonymous false\n"
           << "password_file " << passwords << "\n";
  }

  int RunToEnd(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::string output = folder_.Path() + "/tools.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool Start() {
    std::string program = kMosquittoProgram;
    std::string flag = "-c";
    std::string config = folder_.Path() + "/mosquitto.conf";
    char* argv[] = {program.data(), flag.data(), config.data(), nullptr};
    // What it says before its log is open (warnings) goes beside the log.
    std::string output = folder_.Path() + "/mosquitto.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid_ = 0;
      return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (AcceptsConnections()) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  bool AcceptsConnections() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return accepted;
  }

  TempFolder folder_;
  int port_ = 0;
  pid_t pid_ = 0;
  bool started_ = false;
};

}  // namespace testing_support
