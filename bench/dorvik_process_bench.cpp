// Benchmarks of the dorvik program as a real process, headless.
//   dorvik_process_bench reply [count]   reply notice -> first reply byte on the pty
//   dorvik_process_bench memory          resident memory after start-up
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
#include "platform/exchange_files.h"
#include "platform/host_messages.h"
#include "tools/common/pty_line.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Setup {
  std::string root;
  std::unique_ptr<tools::PtyLine> pty;
  std::unique_ptr<platform::HostMessageSocket> host;
  pid_t dorvik = 0;

  Setup() {
    std::string pattern = "/tmp/rd-dorvik-process-XXXXXX";
    root = mkdtemp(pattern.data());
    platform::WriteLines(root + "/home/TXT", "基站.txt", {"1COM3"});
    std::vector<std::string> terminals;
    for (int t = 1; t <= 32; ++t) {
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

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "reply") return Reply(argc > 2 ? std::atoi(argv[2]) : 50);
  if (what == "memory") return Memory();
  std::fprintf(stderr, "usage: dorvik_process_bench reply [count] | memory\n");
  return 2;
}
