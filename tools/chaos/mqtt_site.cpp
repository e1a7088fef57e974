/*
 * Runs a private mosquitto broker and the MQTT gateway as child processes for one session folder.
 * The constructor chooses a free loopback port once and writes the broker's configuration, with
 * persistence and log under folder/broker. StartGateway hands the gateway that port, the state
 * folder, the site and the handle. Readiness is judged from outside: the broker by a successful
 * TCP connect, the gateway by a new ready line in its log. Every stop or kill resets the owned
 * process, so the Running queries just test whether one is held; the destructor kills whatever is
 * still held, the gateway first.
 */
#include "tools/chaos/mqtt_site.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tools/chaos/history.h"
#include "tools/common/loopback_port.h"

namespace chaos {

namespace {

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";
// The gateway's first line once its outbox and mailbox are open.
constexpr const char* kGatewayReady = "host handle ";

// A plain blocking connect to 127.0.0.1. Any failure, including a refused connection, counts as
// not ready.
bool AcceptsConnections(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return accepted;
}

// The search resumes one character past each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A file that does not exist yet reads as an empty string.
std::string ReadAll(const std::string& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

MqttSite::MqttSite(std::string gatewayProgram, std::string folder, std::string site, int64_t handle)
    : gatewayProgram_(std::move(gatewayProgram)), folder_(std::move(folder)), site_(std::move(site)), handle_(handle) {
  std::filesystem::create_directories(folder_ + "/broker");
  std::filesystem::create_directories(folder_ + "/state");
  port_ = tools::FreeLoopbackPort();
  std::ofstream config(folder_ + "/broker/mosquitto.conf");
  config << "listener " << port_ << " 127.0.0.1\n"
         << "allow_anonymous true\n"
         << "persistence true\n"
         << "persistence_location " << folder_ << "/broker/\n"
         << "log_dest file " << folder_ << "/broker/mosquitto.log\n"
         << "log_type error\nlog_type warning\nlog_type notice\n"
         << "connection_messages true\n";
  // As root mosquitto becomes user "mosquitto", who cannot write here.
  if (geteuid() == 0) config << "user root\n";
}

MqttSite::~MqttSite() {
  if (gateway_) KillGateway();
  if (broker_) {
    broker_->Signal(SIGKILL);
    broker_->WaitEnd(5);
  }
}

// The broker is kept only once it accepts a connection, so after a failed start BrokerRunning
// stays false. The check is polled every 10 ms for up to 5 s.
bool MqttSite::StartBroker(std::string& error) {
  if (broker_) return true;
  auto broker = std::make_unique<ProgramProcess>();
  if (!broker->Start(kMosquitto, {"-c", folder_ + "/broker/mosquitto.conf"}, {}, folder_ + "/broker/mosquitto.out")) {
    error = Cat("cannot start ", kMosquitto);
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (AcceptsConnections(port_)) {
      broker_ = std::move(broker);
      return true;
    }
    if (auto status = broker->Ended()) {
      error = Cat("mosquitto ended at start (", *status, "): see ", folder_, "/broker/mosquitto.out");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The broker was never stored, so it must be killed and reaped here or it would outlive the
  // site.
  broker->Signal(SIGKILL);
  broker->WaitEnd(5);
  error = Cat("mosquitto took no connection on port ", port_, " within 5 s");
  return false;
}

void MqttSite::StopBroker() {
  if (!broker_) return;
  broker_->Signal(SIGTERM);
  // SIGTERM lets mosquitto write its persistence. SIGKILL follows only if it has not ended within
  // 5 s.
  if (!broker_->WaitEnd(5)) {
    broker_->Signal(SIGKILL);
    broker_->WaitEnd(5);
  }
  broker_.reset();
}

bool MqttSite::OutputHolds(const std::string& text) const { return ReadAll(GatewayOutput()).find(text) != std::string::npos; }

bool MqttSite::StartGateway(std::string& error) {
  if (gateway_) return true;
  // The log may already hold ready lines from an earlier start in this session. Readiness is
  // therefore a count above this one, not the mere presence of the line.
  size_t readyBefore = Count(ReadAll(GatewayOutput()), kGatewayReady);
  auto gateway = std::make_unique<ProgramProcess>();
  std::vector<std::string> args = {"--broker", Cat("mqtt://127.0.0.1:", port_), "--site", site_,
                                   "--state", folder_ + "/state", "--handle", std::to_string(handle_)};
  if (!gateway->Start(gatewayProgram_, args, gatewayEnv_, GatewayOutput())) {
    error = Cat("cannot start ", gatewayProgram_);
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Count(ReadAll(GatewayOutput()), kGatewayReady) > readyBefore) {
      gateway_ = std::move(gateway);
      return true;
    }
    if (auto status = gateway->Ended()) {
      error = Cat("the gateway ended at start (", *status, "): see ", GatewayOutput());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  gateway->Signal(SIGKILL);
  gateway->WaitEnd(5);
  error = Cat("the gateway bound no mailbox within 10 s: see ", GatewayOutput());
  return false;
}

void MqttSite::KillGateway() {
  if (!gateway_) return;
  gateway_->Signal(SIGKILL);
  gateway_->WaitEnd(5);
  gateway_.reset();
}

// Once an ended status is seen, the process is dropped. The status is reported a single time, and
// later calls return nothing.
std::optional<std::string> MqttSite::GatewayEndedUnasked() {
  if (!gateway_) return std::nullopt;
  auto status = gateway_->Ended();
  if (status) gateway_.reset();
  return status;
}

std::pair<std::string, double> MqttSite::StopGateway(double limitSeconds) {
  if (!gateway_) return {"", 0};
  auto started = std::chrono::steady_clock::now();
  gateway_->Signal(SIGTERM);
  // Waits 5 s beyond the caller's limit: a limit of 20 waits up to 25 s before the kill.
  auto status = gateway_->WaitEnd(limitSeconds + 5);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string said = status ? *status : Cat("still running ", limitSeconds + 5, " s after SIGTERM, then ", gateway_->Kill());
  gateway_.reset();
  return {said, took};
}

// Matches the exact announcement with the pid, so an earlier run's line in the same log does not
// count for a new process.
bool MqttSite::Serves(const std::string& program, pid_t pid) const {
  return OutputHolds(Cat(program, " is served (pid ", static_cast<long>(pid), ")"));
}

}  // namespace chaos
