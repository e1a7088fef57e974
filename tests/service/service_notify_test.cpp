// rovan and dorvik as systemd services, with a fake notify socket in place
// of the service manager: READY=1 once the lines are open and the host knows
// them, WATCHDOG=1 at half the interval while every thread makes progress,
// no pings while a line's reading thread is stuck in a read, STOPPING=1 at
// close. Systemd itself need not run here.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/exchange_files.h"
#include "platform/host_messages.h"
#include "tests/service/datagram_listener.h"
#include "tests/support/child_process.h"
#include "tests/support/fault_injection.h"
#include "tests/support/temp_folder.h"
#include "tools/station-sim/station_sim_line.h"
#include "tools/terminal-sim/sim_line.h"

namespace {

using testing_support::ChildProcess;
using testing_support::DatagramListener;
using Clock = std::chrono::steady_clock;

constexpr int64_t kHostHandle = 737373;
constexpr int kWatchdogMs = 1000;
constexpr int kStallMs = 4000;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One program set up with a simulated line: what the test needs to know.
struct Program {
  const char* name;
  const char* binary;
  const char* device;        // the line's file name, for the stall rule
  const char* readyStatus;   // STATUS= that comes with READY=1
  const char* stalledThread;
  // Writes the register, starts the simulator; returns it (kept alive).
  std::function<std::shared_ptr<void>(const std::string& root)> setUp;
  // Makes the program read its line once more (after the stall rule is set).
  std::function<void(void* simulator)> provokeRead;
};

// Test names and failures show the program, not the struct's bytes.
void PrintTo(const Program& program, std::ostream* out) { *out << program.name; }

class ServiceNotify : public ::testing::TestWithParam<Program> {
 protected:
  ServiceNotify() {
    std::filesystem::create_directories(root.Path() + "/home/TXT");
    std::filesystem::create_directories(root.Path() + "/lines");
    for (const char* home : {"ROVAN_HOME", "DORVIK_HOME"}) setenv(home, (root.Path() + "/home").c_str(), 1);
    setenv("COMPORT_DIR", (root.Path() + "/lines").c_str(), 1);
    setenv("HOSTMSG_DIR", (root.Path() + "/msg").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("ROVAN_MSGSERV_PORT", "0", 1);
    setenv("ROVAN_MSGSERV_ADDRESS", "127.0.0.1", 1);
    setenv("NOTIFY_SOCKET", notify.Path().c_str(), 1);
    setenv("WATCHDOG_USEC", std::to_string(kWatchdogMs * 1000).c_str(), 1);
    // A test run that is itself a service must not hand its own down.
    unsetenv("WATCHDOG_PID");
    std::string error;
    host = platform::HostMessageSocket::Bind(kHostHandle, error);
  }
  ~ServiceNotify() override {
    for (const char* name : {"ROVAN_HOME", "DORVIK_HOME", "COMPORT_DIR", "HOSTMSG_DIR", "QT_QPA_PLATFORM",
                             "ROVAN_MSGSERV_PORT", "ROVAN_MSGSERV_ADDRESS", "NOTIFY_SOCKET", "WATCHDOG_USEC"}) {
      unsetenv(name);
    }
  }

  testing_support::TempFolder root;
  DatagramListener notify{root.Path() + "/notify"};
  std::unique_ptr<platform::HostMessageSocket> host;
};

TEST_P(ServiceNotify, ReadyAfterTheLinesOpenPingsWhileAliveNoPingsWhileAReadIsStuckStoppingAtClose) {
  const Program& program = GetParam();
  ASSERT_TRUE(notify.Bound());
  std::shared_ptr<void> simulator = program.setUp(root.Path());
  std::string rules = root.Path() + "/faults";
  std::ofstream(rules).close();
  std::string output = root.Path() + "/out.txt";
  std::unique_ptr<ChildProcess> child;
  {
    auto faults = testing_support::ScopedFaults::FromFile(rules);
    child = std::make_unique<ChildProcess>(program.binary, std::vector<std::string>{std::to_string(kHostHandle)}, output);
  }

  auto ready = notify.ReceiveHolding("READY=1", 15000);
  ASSERT_TRUE(ready) << ReadAll(output);
  EXPECT_NE(ready->text.find(std::string("STATUS=") + program.readyStatus), std::string::npos) << ready->text;
  // The announcement went out before READY=1.
  EXPECT_TRUE(host->Receive(0)) << "the host was told before the service manager";

  // Pings at half the interval while everything runs.
  std::vector<Clock::time_point> pings;
  auto until = Clock::now() + std::chrono::milliseconds(3 * kWatchdogMs);
  while (Clock::now() < until) {
    auto datagram = notify.Receive(100);
    if (datagram && datagram->text == "WATCHDOG=1") pings.push_back(datagram->at);
  }
  ASSERT_GE(pings.size(), 4u) << ReadAll(output);
  for (size_t i = 1; i < pings.size(); ++i) {
    double gap = Ms(pings[i] - pings[i - 1]);
    EXPECT_GT(gap, 0.3 * kWatchdogMs) << "ping " << i;
    EXPECT_LT(gap, 0.8 * kWatchdogMs) << "ping " << i;
  }

  // The line's reading thread sits in one read for 4 s: the pings stop
  // within the interval and come back once it returns.
  std::ofstream(rules) << "read:" << program.device << ":stall=" << kStallMs << ":times=1\n";
  // The library looks at its rules file at most every 50 ms, on the
  // program's next call: the read provoked sooner would pass unstalled.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  program.provokeRead(simulator.get());
  Clock::time_point lastPing = Clock::now();
  double longestGap = 0;
  bool stalledStatus = false;
  bool resumed = false;
  until = Clock::now() + std::chrono::milliseconds(kStallMs + 4 * kWatchdogMs);
  while (Clock::now() < until && !resumed) {
    auto datagram = notify.Receive(100);
    if (!datagram) continue;
    if (datagram->text == std::string("STATUS=stalled: ") + program.stalledThread) stalledStatus = true;
    if (datagram->text != "WATCHDOG=1") continue;
    double gap = Ms(datagram->at - lastPing);
    longestGap = std::max(longestGap, gap);
    lastPing = datagram->at;
    resumed = stalledStatus && gap > 2 * kWatchdogMs;
  }
  EXPECT_TRUE(stalledStatus) << "the manager's status names the stuck thread\n" << ReadAll(output);
  EXPECT_GT(longestGap, kStallMs - 2 * kWatchdogMs) << "no pings while the read is stuck";
  EXPECT_LT(longestGap, kStallMs + kWatchdogMs) << "pings come back after it";
  EXPECT_TRUE(resumed);
  EXPECT_NE(ReadAll(output).find("watchdog pings stop"), std::string::npos) << "said once on standard error";

  ASSERT_TRUE(platform::PostHostMessage(child->Pid(), {platform::kWmClose, 0, 0}));
  EXPECT_TRUE(notify.ReceiveHolding("STOPPING=1", 10000)) << ReadAll(output);
  EXPECT_EQ(child->WaitExit(10000), 0) << ReadAll(output);
}

Program Rovan() {
  return {"rovan",
          ROVAN_BINARY,
          "COM1",
          // Com2 has no device: READY=1 comes after every line was tried.
          "Com1 polling, Com2 lost, 2 terminals, 0 requests waiting",
          "link thread",
          [](const std::string& root) -> std::shared_ptr<void> {
            platform::WriteLines(root + "/home/TXT", "基站.Txt", {"1  Com1", "2  Com2"});
            platform::WriteLines(root + "/home/TXT", "点菜机.Txt", {"0071", "0082"});
            auto line = std::make_shared<tools::SimLine>(root + "/lines", "Com1");
            line->With([](tools::TerminalSimulator& sim) { sim.AddTerminal(7); });
            line->Start();
            return line;
          },
          // Polling reads the line all the time.
          [](void*) {}};
}

Program Dorvik() {
  return {"dorvik",
          DORVIK_BINARY,
          "COM3",
          "COM3 polling, 1 terminal, 0 requests waiting",
          "port reader",
          [](const std::string& root) -> std::shared_ptr<void> {
            platform::WriteLines(root + "/home/TXT", "基站.txt", {"1COM3"});
            platform::WriteLines(root + "/home/TXT", "点菜机.txt", {"0071"});
            auto station = std::make_shared<tools::StationSimLine>(root + "/lines", "COM3");
            station->With([](tools::StationSimulator& sim) { sim.AddTerminal(7); });
            station->Start();
            return station;
          },
          // The station answers an empty poll with nothing: a request makes
          // it send bytes to read.
          [](void* simulator) {
            static_cast<tools::StationSimLine*>(simulator)->With([](tools::StationSimulator& sim) {
              sim.Find(7)->requests.push_back({"KT  ", "0012 01 00004", 54});
            });
          }};
}

INSTANTIATE_TEST_SUITE_P(Programs, ServiceNotify, ::testing::Values(Rovan(), Dorvik()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
