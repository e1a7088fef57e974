// The simulators' USB-serial adapter: in virtual time, what its chip holds
// and when it lets go; on a real pty, that a simulated line with the adapter
// answers later than a bare pty, within the latency timer's period.
#include "tools/common/usb_serial_adapter.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/process_cpu.h"
#include "tests/support/temp_folder.h"

namespace tools {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using Time = UsbSerialAdapter::Time;

Time At(double ms) {
  return Time{} + std::chrono::duration_cast<Time::duration>(std::chrono::duration<double, std::milli>(ms));
}

TEST(UsbSerialAdapter, HoldsAReplyUntilTheTimerRunsOut) {
  struct Case {
    int latencyMs;
    double arrivesAtMs;
    double releasedAtMs;
  };
  // The timer started at 0 and runs freely: what comes waits for its next expiry.
  for (Case c : std::vector<Case>{{16, 0, 16}, {16, 1, 16}, {16, 15.9, 16}, {16, 16, 32}, {16, 17, 32},
                                  {16, 100, 112}, {1, 0.3, 1}, {1, 7.5, 8}, {255, 3, 255}}) {
    SCOPED_TRACE(testing::Message() << c.latencyMs << " ms timer, reply at " << c.arrivesAtMs << " ms");
    UsbSerialAdapter adapter(milliseconds(c.latencyMs), At(0));
    adapter.Receive(std::string("\x00\x01\xFE\xFF", 4), At(c.arrivesAtMs));
    EXPECT_EQ(adapter.Deliver(At(c.arrivesAtMs)), "");
    EXPECT_EQ(adapter.NextRelease(), At(c.releasedAtMs));
    EXPECT_EQ(adapter.Deliver(At(c.releasedAtMs) - microseconds(1)), "");
    EXPECT_EQ(adapter.Deliver(At(c.releasedAtMs)).size(), 4u);
    EXPECT_EQ(adapter.NextRelease(), Time::max()) << "nothing held";
    EXPECT_EQ(adapter.Deliver(At(c.releasedAtMs + 1000)), "") << "each byte goes once";
  }
}

TEST(UsbSerialAdapter, SendsAFullPacketAtOnceAndRestartsItsTimer) {
  UsbSerialAdapter adapter(milliseconds(16), At(0));
  std::string bytes;
  for (int i = 0; i < 130; ++i) bytes += static_cast<char>(i);
  adapter.Receive(std::string_view(bytes).substr(0, 3), At(2));
  adapter.Receive(std::string_view(bytes).substr(3, 58), At(5));
  EXPECT_EQ(adapter.Deliver(At(5)), "") << "61 bytes are one short of a packet";
  adapter.Receive(std::string_view(bytes).substr(61), At(10));
  EXPECT_EQ(adapter.Deliver(At(10)), bytes.substr(0, 124)) << "two full packets go at once, in order";
  EXPECT_EQ(adapter.Held(), 6u);
  // The packets sent at 10 ms restarted the timer: the rest waits until 26, not 16.
  EXPECT_EQ(adapter.NextRelease(), At(26));
  EXPECT_EQ(adapter.Deliver(At(25)), "");
  EXPECT_EQ(adapter.Deliver(At(26)), bytes.substr(124));
  // The new phase holds while the adapter idles: expiries at 42, 58, 74 ...
  adapter.Receive("A", At(60));
  EXPECT_EQ(adapter.NextRelease(), At(74));
  EXPECT_EQ(adapter.Deliver(At(74)), "A");
}

TEST(UsbSerialAdapter, TakesTheLatenciesTheChipAllows) {
  EXPECT_EQ(ParseAdapterLatencyMs("1"), 1);
  EXPECT_EQ(ParseAdapterLatencyMs("16"), 16);
  EXPECT_EQ(ParseAdapterLatencyMs("255"), 255);
  for (const char* bad : {"0", "256", "-1", "16ms", "", " 16", "1.5", "fast", "99999999999"}) {
    EXPECT_THROW(ParseAdapterLatencyMs(bad), std::invalid_argument) << '"' << bad << '"';
  }
}

// ---- the simulators' processes ----

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct SimProgram {
  const char* name;
  const char* path;
};
const SimProgram kSimulators[] = {{"terminal-sim", TERMINAL_SIM_BINARY}, {"station-sim", STATION_SIM_BINARY}};

TEST(SimulatorAdapterLatency, RefusesLatenciesTheChipCannotTake) {
  testing_support::TempFolder folder;
  for (const SimProgram& sim : kSimulators) {
    for (const char* bad : {"0", "256", "16ms", "fast"}) {
      SCOPED_TRACE(std::string(sim.name) + " --adapter-latency " + bad);
      std::string out = folder.Path() + "/out.txt";
      testing_support::ChildProcess process(
          sim.path, {"--port", "Com1", "--comport-dir", folder.Path(), "--terminal", "1", "--adapter-latency", bad},
          out);
      EXPECT_EQ(process.WaitExit(5000), 2);
      std::string said = ReadAll(out);
      EXPECT_NE(said.find("1 to 255"), std::string::npos) << said;
      EXPECT_NE(said.find("usage:"), std::string::npos) << said;
      EXPECT_FALSE(std::filesystem::exists(folder.Path() + "/COM1")) << "no line made";
    }
    {
      SCOPED_TRACE(std::string(sim.name) + " --replay with --adapter-latency");
      std::string out = folder.Path() + "/out.txt";
      testing_support::ChildProcess process(sim.path,
                                            {"--port", "Com1", "--comport-dir", folder.Path(), "--replay",
                                             folder.Path() + "/any.pcapng", "--adapter-latency", "16"},
                                            out);
      EXPECT_EQ(process.WaitExit(5000), 2) << "not silently left out";
      EXPECT_NE(ReadAll(out).find("--adapter-latency does not apply to --replay"), std::string::npos) << ReadAll(out);
    }
    SCOPED_TRACE(std::string(sim.name) + " --adapter-latency 1");
    testing_support::ChildProcess process(sim.path,
                                          {"--port", "Com1", "--comport-dir", folder.Path(), "--terminal", "1",
                                           "--adapter-latency", "1", "--seconds", "0.2"},
                                          folder.Path() + "/out.txt");
    EXPECT_EQ(process.WaitExit(5000), 0) << ReadAll(folder.Path() + "/out.txt");
  }
}

// Poll -> last byte of the empty reply on the line's tty, for `count` polls
// spread over the timer's phase.
std::vector<double> PollReplyMs(const std::string& tty, int count) {
  std::vector<double> waits;
  int fd = open(tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return waits;
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_for(milliseconds(1 + (i * 7) % 17));
    auto sent = std::chrono::steady_clock::now();
    if (write(fd, "\x00\x01\xFE\xFF", 4) != 4) break;
    size_t got = 0;
    while (got < 4) {
      pollfd in{fd, POLLIN, 0};
      if (poll(&in, 1, 1000) <= 0) break;
      char buffer[16];
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) got += static_cast<size_t>(n);
    }
    if (got < 4) break;
    waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
  }
  close(fd);
  return waits;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// What a terminal-sim process with the given options measures on its line;
// `cpuShare` takes its CPU time over the polls against their wall time.
std::vector<double> TerminalSimReplies(std::vector<std::string> options, double& cpuShare) {
  testing_support::TempFolder folder;
  std::vector<std::string> args{"--port", "Com1", "--comport-dir", folder.Path(), "--terminal", "1", "--quiet"};
  args.insert(args.end(), options.begin(), options.end());
  testing_support::ChildProcess process(TERMINAL_SIM_BINARY, args, folder.Path() + "/out.txt");
  std::string link = folder.Path() + "/COM1";
  for (int i = 0; i < 500 && !std::filesystem::exists(link); ++i) std::this_thread::sleep_for(milliseconds(10));
  std::this_thread::sleep_for(milliseconds(100));  // its thread reads the line
  double cpuBefore = testing_support::ProcessCpuSeconds(process.Pid());
  auto started = std::chrono::steady_clock::now();
  std::vector<double> waits = PollReplyMs(link, 24);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  cpuShare = (testing_support::ProcessCpuSeconds(process.Pid()) - cpuBefore) / wall;
  return waits;
}

TEST(SimulatorAdapterLatency, TerminalRepliesWaitForTheLatencyTimerOnAPty) {
  double bareCpu = 0, heldCpu = 0;
  std::vector<double> bare = TerminalSimReplies({}, bareCpu);
  std::vector<double> held = TerminalSimReplies({"--adapter-latency", "16"}, heldCpu);
  ASSERT_EQ(bare.size(), 24u);
  ASSERT_EQ(held.size(), 24u);
  // Polls at moments spread over the period wait about 8 ms in the middle;
  // bounds with room for a loaded machine.
  EXPECT_GT(Median(held), Median(bare) + 3) << "bare " << Median(bare) << " ms, adapter " << Median(held) << " ms";
  EXPECT_LT(Median(held), 16 + 4);
  long withinPeriod = std::count_if(held.begin(), held.end(), [](double ms) { return ms <= 16 + 4; });
  EXPECT_GE(withinPeriod, 18) << "of 24 replies within the 16 ms period and 4 ms to spare";
  // Waiting for the timer is a sleep, not a spin.
  EXPECT_LT(heldCpu, 0.25);
}

}  // namespace
}  // namespace tools
