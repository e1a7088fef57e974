// Benchmarks of the dorvik program as a real process, headless.
//   dorvik_process_bench reply [count]   reply notice -> first reply byte on the pty
//   dorvik_process_bench memory          resident memory after start-up
//   dorvik_process_bench floor [count]   last request byte -> notice: a bare relay, dorvik
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_memory.h"
#include "bench/sample_stats.h"
#include "dorvik/station/station_frames.h"
#include "platform/exchange_files.h"
#include "platform/host_messages.h"
#include "platform/serial_line.h"
#include "tools/common/pty_line.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Setup {
  std::string root;
  std::unique_ptr<tools::PtyLine> pty;
  std::unique_ptr<platform::HostMessageSocket> host;
  pid_t dorvik = 0;

  explicit Setup(int terminalCount = 32) {
    std::string pattern = "/tmp/rd-dorvik-process-XXXXXX";
    root = mkdtemp(pattern.data());
    platform::WriteLines(root + "/home/TXT", "基站.txt", {"1COM3"});
    std::vector<std::string> terminals;
    for (int t = 1; t <= terminalCount; ++t) {
      char line[16];
      std::snprintf(line, sizeof line, "%03d1", t);
      terminals.push_back(line);
    }
    platform::WriteLines(root + "/home/TXT", "点菜机.txt", terminals);
    std::filesystem::create_directories(root + "/lines");
    setenv("DORVIK_HOME", (root + "/home").c_str(), 1);
    setenv("COMPORT_DIR", (root + "/lines").c_str(), 1);
    setenv("HOSTMSG_DIR", (root + "/msg").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    pty = std::make_unique<tools::PtyLine>(root + "/lines/COM3");
    std::string error;
    host = platform::HostMessageSocket::Bind(getpid(), error);
    std::string handle = std::to_string(getpid());
    std::string program = DORVIK_BINARY;
    char* args[] = {program.data(), handle.data(), nullptr};
    posix_spawn(&dorvik, program.c_str(), nullptr, nullptr, args, environ);
    if (!host->Receive(10000)) std::fprintf(stderr, "dorvik did not announce itself\n");
  }
  ~Setup() {
    platform::PostHostMessage(dorvik, {platform::kWmClose, 0, 0});
    int status;
    waitpid(dorvik, &status, 0);
    std::filesystem::remove_all(root);
  }
};

void Drain(int fd) {
  char buffer[512];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
}

int Reply(int count) {
  Setup setup;
  int fd = setup.pty->MasterFd();
  std::string txt = setup.root + "/home/TXT";
  platform::WriteLines(txt, "R1.txt", {"ZDCX 007", "OK"});
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    // Let polling settle, then drain what the line holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    Drain(fd);
    // The poll controller may put a poll on the line at any tick; the reply's
    // first byte is the first byte of a data frame (type 02).
    auto posted = Clock::now();
    platform::PostHostMessage(setup.dorvik, {0x500, 0, 1});
    std::string seen;
    Clock::time_point first{};
    auto deadline = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < deadline) {
      pollfd in{fd, POLLIN, 0};
      if (poll(&in, 1, 50) <= 0) continue;
      char buffer[512];
      ssize_t n = read(fd, buffer, sizeof buffer);
      auto now = Clock::now();
      for (ssize_t k = 0; k < n; ++k) {
        seen += buffer[k];
        if (seen.size() >= 5 && seen.compare(seen.size() - 5, 3, std::string(3, '\0')) == 0 &&
            static_cast<uint8_t>(seen[seen.size() - 1]) == 0x02) {
          first = now;
          break;
        }
      }
      if (first != Clock::time_point{}) break;
    }
    if (first == Clock::time_point{}) break;
    samples.push_back(std::chrono::duration<double, std::milli>(first - posted).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the rest of the reply
  }
  if (samples.empty()) {
    std::printf("no samples\n");
    return 1;
  }
  bench::Summary s = bench::Summarize(samples);
  std::printf("reply notice -> first reply byte on the pty, %zu replies:\n", s.count);
  std::printf("  median %.3f ms, p90 %.3f ms, max %.3f ms; beyond the protocol's 100 ms pause: median %.3f ms (goal < 3 ms)\n",
              s.median, s.p90, s.max, s.median - 100.0);
  return 0;
}

int Memory() {
  Setup setup;
  auto until = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < until) {
    Drain(setup.pty->MasterFd());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  bench::PrintResidentMemory(setup.dorvik, "dorvik, 32 terminals, headless");
  return 0;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A request of terminal 1 as station 1 hands it on: one data packet to Dorvik.
std::string RequestFrame(int i) {
  char fields[16];
  std::snprintf(fields, sizeof fields, "%012d", i);
  return dorvik::DataFrame(0xC1, dorvik::kAddressForDorvik, 1, false, "ZDCX", std::string("\x01" "001") + fields);
}

// The floor: what any program must do at the least for a request — read the
// line, write a small file once the frame's length is in, post one
// datagram. Runs in a child process on line COM9 and posts to `hostHandle`.
[[noreturn]] void RunBareRelay(const std::string& folder, int64_t hostHandle) {
  platform::SerialOpenError error;
  std::string detail;
  platform::SerialLine line = platform::SerialLine::Open("COM9", error, detail);
  if (!line.IsOpen()) _exit(1);
  std::string frame;
  char buffer[256];
  std::string file = folder + "/T1.txt";
  for (;;) {
    pollfd in{line.Fd(), POLLIN, 0};
    poll(&in, 1, -1);
    int n = line.ReadSome(buffer, sizeof buffer);
    if (n < 0) _exit(0);
    for (int i = 0; i < n; ++i) {
      frame += buffer[i];
      // 00 00 00 lead 02 length, then `length` bytes.
      if (frame.size() < 6 || frame.size() < 6u + static_cast<uint8_t>(frame[5])) continue;
      int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        [[maybe_unused]] ssize_t w = write(fd, frame.data(), frame.size());
        close(fd);
      }
      platform::PostHostMessage(hostHandle, {0x500, 0, 1});
      frame.clear();
    }
  }
}

// Reads the line until a reply's end (FHJS) has gone by, or `ms` pass.
bool AwaitReplyEnd(int fd, int ms) {
  std::string seen;
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < deadline) {
    pollfd in{fd, POLLIN, 0};
    if (poll(&in, 1, 20) <= 0) continue;
    char buffer[512];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) seen.append(buffer, static_cast<size_t>(n));
    if (seen.find("FHJS") != std::string::npos) return true;
  }
  return false;
}

// Last request byte on the pty -> request notice at the host: the dorvik
// process against the bare relay, in the same run, as a ratio of medians.
// Each request is answered (a reply of the head alone) so the next one is
// handed over at once rather than after the host's 15 s.
int Floor(int count) {
  std::vector<double> bare, toHost;
  Setup setup(1);
  {
    tools::PtyLine relayLine(setup.root + "/lines/COM9");
    int64_t relayHandle = getpid() + 4000000;
    std::string error;
    auto relayHost = platform::HostMessageSocket::Bind(relayHandle, error);
    std::filesystem::create_directories(setup.root + "/relay");
    pid_t relay = fork();
    if (relay == 0) RunBareRelay(setup.root + "/relay", relayHandle);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int i = 0; i < count; ++i) {
      std::string request = RequestFrame(i);
      [[maybe_unused]] ssize_t w = write(relayLine.MasterFd(), request.data(), request.size());
      auto written = Clock::now();
      if (!relayHost->Receive(2000)) break;
      bare.push_back(Ms(Clock::now() - written));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(relay, SIGTERM);
    waitpid(relay, nullptr, 0);
  }
  int fd = setup.pty->MasterFd();
  std::string txt = setup.root + "/home/TXT";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < count; ++i) {
    Drain(fd);
    std::string request = RequestFrame(i);
    [[maybe_unused]] ssize_t w = write(fd, request.data(), request.size());
    auto written = Clock::now();
    bool noticed = false;
    while (auto m = setup.host->Receive(2000)) {
      if (m->message == 0x500 && m->lParam == 1) {
        noticed = true;
        break;
      }
    }
    if (!noticed) break;
    toHost.push_back(Ms(Clock::now() - written));
    platform::WriteLines(txt, "R1.txt", {"ZDCX 001"});
    platform::PostHostMessage(setup.dorvik, {0x500, 0, 1});
    if (!AwaitReplyEnd(fd, 2000)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (bare.empty() || toHost.empty()) {
    std::printf("no samples (relay %zu, dorvik %zu)\n", bare.size(), toHost.size());
    return 1;
  }
  bench::Summary relayed = bench::Summarize(bare), dorvik = bench::Summarize(toHost);
  std::printf("last request byte on the pty -> notice at the host, %d requests each:\n", count);
  std::printf("  bare relay (read, write a file, post):   median %.3f ms, p90 %.3f ms, max %.3f ms\n", relayed.median,
              relayed.p90, relayed.max);
  std::printf("  dorvik, 1 terminal, each request answered: median %.3f ms, p90 %.3f ms, max %.3f ms (ratio %.2f, %zu requests)\n",
              dorvik.median, dorvik.p90, dorvik.max, dorvik.median / relayed.median, dorvik.count);
  std::printf("  goal: ratio of medians < 3\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "reply") return Reply(argc > 2 ? std::atoi(argv[2]) : 50);
  if (what == "memory") return Memory();
  if (what == "floor") return Floor(argc > 2 ? std::atoi(argv[2]) : 300);
  std::fprintf(stderr, "usage: dorvik_process_bench reply [count] | memory | floor [count]\n");
  return 2;
}
