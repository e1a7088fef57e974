// Benchmarks of the rovan program as a real process, headless, driven like a
// host and a base-station line over a pty.
//   rovan_bench latency [count]   last request byte on the pty -> notice at the
//                                 host; answer notice -> first answer byte on the pty
//   rovan_bench memory            resident memory with 8 lines x 32 terminals
//   rovan_bench window [seconds]  (needs a display: xvfb-run -a) poll rate on 8
//                                 lines x 32 answering terminals and request ->
//                                 notice latency, headless and with the window
//                                 shown on its traffic log
//   rovan_bench floor [count]     last request byte -> notice: a bare relay, rovan
//                                 with one terminal, rovan with 8 x 32 answering
//   rovan_bench msgserv [seconds] poll rate on 8 lines x 32 answering terminals
//                                 and resident memory, quiet and then with 250
//                                 idle and 50 garbage-sending clients on the
//                                 message server
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_memory.h"
#include "bench/sample_stats.h"
#include "platform/exchange_files.h"
#include "platform/host_messages.h"
#include "platform/serial_line.h"
#include "rovan/link/link_health.h"
#include "tests/support/http_get.h"
#include "tools/common/pty_line.h"

// Passed to posix_spawn so rovan inherits the variables that Setup sets with setenv just before
// the spawn.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Converts a steady-clock duration to fractional milliseconds. For example, 250 µs gives 0.25.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Builds one rovan run. It creates a temporary tree with the station and terminal lists, one pty
// per line and the host's message socket, then spawns rovan and waits for its first message. The
// destructor closes rovan and removes the tree. Only one Setup should exist at a time, because
// each one binds the host socket under this process's pid.
struct Setup {
  // The directory made by mkdtemp. The destructor deletes everything under it.
  std::string root;
  // The host's message socket, bound to this process's pid. That pid is the handle rovan receives
  // as its only argument.
  std::unique_ptr<platform::HostMessageSocket> host;
  // One pty per line, created as COM1..COMn under root/lines. The benches drive and read rovan's
  // side through MasterFd().
  std::vector<std::unique_ptr<tools::PtyLine>> lines;
  pid_t rovan = 0;

  // With windowShown false, rovan runs with the offscreen Qt platform. With it true, rovan uses
  // the default platform, which needs a display.
  Setup(int lineCount, int terminalsPerLine, bool windowShown = false) {
    // mkdtemp rewrites the XXXXXX in place. That is why the pattern goes through a writable
    // std::string buffer.
    std::string pattern = "/tmp/rd-rovan-bench-XXXXXX";
    root = mkdtemp(pattern.data());
    std::vector<std::string> stations, terminals;
    for (int line = 1; line <= lineCount; ++line) {
      stations.push_back(std::to_string(line) + "  Com" + std::to_string(line));
      for (int t = 1; t <= terminalsPerLine; ++t) {
        char text[32];
        std::snprintf(text, sizeof text, "%03d%d", t, line);
        terminals.push_back(text);
      }
    }
    // Both lists are written before the spawn, so rovan finds them when it starts.
    platform::WriteLines(root + "/home/TXT", "基站.Txt", stations);
    platform::WriteLines(root + "/home/TXT", "点菜机.Txt", terminals);
    std::filesystem::create_directories(root + "/lines");
    // These variables stay set in this process after the Setup ends. A later Setup overwrites them
    // with its own root.
    setenv("ROVAN_HOME", (root + "/home").c_str(), 1);
    setenv("COMPORT_DIR", (root + "/lines").c_str(), 1);
    setenv("HOSTMSG_DIR", (root + "/msg").c_str(), 1);
    // Each Setup sets or clears both variables. This way a headless run after a shown one does not
    // keep the previous choice.
    if (windowShown) {
      unsetenv("QT_QPA_PLATFORM");
      setenv("ROVAN_DEMO_TRAFFIC", "1", 1);
    } else {
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      unsetenv("ROVAN_DEMO_TRAFFIC");
    }
    // The ptys exist before rovan starts, so each COM path is there when rovan opens its lines.
    for (int line = 1; line <= lineCount; ++line) {
      lines.push_back(std::make_unique<tools::PtyLine>(root + "/lines/COM" + std::to_string(line)));
    }
    std::string error;
    // Bound before the spawn, so rovan's announcement already has a receiver when it arrives.
    host = platform::HostMessageSocket::Bind(getpid(), error);
    std::string handle = std::to_string(getpid());
    // ROVAN_BINARY is a path supplied at build time.
    std::string program = ROVAN_BINARY;
    char* args[] = {program.data(), handle.data(), nullptr};
    posix_spawn(&rovan, program.c_str(), nullptr, nullptr, args, environ);
    // Waits up to 10 s for rovan's first message. If none arrives, a warning is printed and
    // construction carries on anyway.
    auto announce = host->Receive(10000);
    if (!announce) std::fprintf(stderr, "rovan did not announce itself\n");
    // The window on its monitoring page with the traffic log running.
    if (windowShown) platform::PostHostMessage(rovan, {0x500, 0, 12});
  }
  // Asks rovan to close, then waits up to 3 s for one more message and reaps the process. The ptys
  // are closed and the tree removed only after rovan has exited.
  ~Setup() {
    platform::PostHostMessage(rovan, {platform::kWmClose, 0, 0});
    host->Receive(3000);
    int status;
    waitpid(rovan, &status, 0);
    lines.clear();
    std::filesystem::remove_all(root);
  }
};

// Wraps data as a terminal request: 00 01 FE 18 E7, a length byte, the payload (01 01 + data), a
// check byte, then FF. For "REQ0", the payload bytes sum to 1+1+82+69+81+48 = 282, so the check
// byte is 282 % 128 + 1 = 27 and the frame is 14 bytes long. Because the check byte is always
// between 1 and 128, it can never be read as the 00 start byte or the FF end byte.
std::string RequestFrame(const std::string& data) {
  std::string payload = std::string("\x01\x01", 2) + data;
  unsigned sum = 0;
  for (char c : payload) sum += static_cast<uint8_t>(c);
  return std::string("\x00\x01\xFE\x18\xE7", 5) + static_cast<char>(payload.size()) + payload +
         static_cast<char>(sum % 128 + 1) + '\xFF';
}

// Reads frames from the master side until one matching `wanted` completes.
std::string ReadFrame(int fd, int timeoutMs, Clock::time_point* firstByte = nullptr) {
  // Returns the first complete frame, from a 00 byte to an FF byte, or an empty string at the
  // deadline. Bytes before any 00 are dropped, and a later 00 restarts the frame. firstByte
  // records only the first 00 seen, then is nulled so later restarts leave it unchanged.
  std::string frame;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    pollfd in{fd, POLLIN, 0};
    // Polls in 50 ms slices so the deadline is checked regularly even when the line is silent.
    if (poll(&in, 1, 50) <= 0) continue;
    char byte;
    while (read(fd, &byte, 1) == 1) {
      if (byte == 0) {
        frame.assign(1, '\0');
        if (firstByte != nullptr) *firstByte = Clock::now();
        firstByte = nullptr;
        continue;
      }
      // No start byte seen yet, so this byte belongs to no frame.
      if (frame.empty()) continue;
      frame += byte;
      // A poll, 00 T ~T FF, comes back as a 4-byte string. An answer comes back as a longer one.
      if (static_cast<uint8_t>(byte) == 0xFF) return frame;
    }
  }
  return {};
}

// The goal is only printed next to the median. It is never checked, and the return code does not
// depend on it.
void Report(const char* what, const std::vector<double>& samples, double goal) {
  bench::Summary s = bench::Summarize(samples);
  std::printf("%s, %zu samples:\n  median %.3f ms, p90 %.3f ms, p99 %.3f ms (goal: median < %.0f ms)\n", what, s.count,
              s.median, s.p90, s.p99, goal);
}

// Request -> notice and answer notice -> first answer byte, `count` times.
bool LatencySamples(Setup& setup, int count, std::vector<double>& toHost, std::vector<double>& toTerminal) {
  int fd = setup.lines[0]->MasterFd();
  std::string txt = setup.root + "/home/TXT";
  // Polls written before the measurement began are no answers.
  char stale[256];
  // Empties the pty buffer so that the first frame read is one written after this point.
  while (read(fd, stale, sizeof stale) > 0) {
  }
  for (int i = 0; i < count; ++i) {
    std::string frame = ReadFrame(fd, 5000);
    // Only a 4-byte frame is a poll. Any other non-empty frame is skipped without using up a
    // sample, and an empty result means the 5 s timeout passed.
    if (frame.size() != 4) {
      if (frame.empty()) break;
      --i;
      continue;  // not a poll: an acknowledgement request or the like
    }
    std::string request = RequestFrame("REQ" + std::to_string(i));
    [[maybe_unused]] ssize_t w = write(fd, request.data(), request.size());
    auto written = Clock::now();
    auto notice = setup.host->Receive(5000);
    auto noticed = Clock::now();
    // A notice whose lParam is not 1 ends the run, just as a timeout does.
    if (!notice || notice->lParam != 1) break;
    toHost.push_back(Ms(noticed - written));

    // Falls back to "?" when T1.Txt can't be read, so the first line of R1.Txt always has a value.
    auto lines = platform::ReadLines(txt, "T1.Txt").value_or(std::vector<std::string>{"?"});
    platform::WriteLines(txt, "R1.Txt", {lines[0], "OK " + std::to_string(i)});
    auto posted = Clock::now();
    // The clock starts before the post, so the cost of posting is part of the sample.
    platform::PostHostMessage(setup.rovan, {0x500, 0, 1});
    Clock::time_point firstByte;
    std::string answer = ReadFrame(fd, 5000, &firstByte);
    // The first complete frame after the post must be at least 9 bytes. A poll arriving first, at
    // 4 bytes, ends the run.
    if (answer.size() < 9) break;
    toTerminal.push_back(Ms(firstByte - posted));
    // The same 6-byte acknowledgement AnsweringLines sends for an answer packet.
    [[maybe_unused]] ssize_t a = write(fd, "\x00\x01\xFE\x01\xFE\xFF", 6);
  }
  return !toHost.empty() && !toTerminal.empty();
}

int Latency(int count) {
  // One line with one terminal, so every poll rovan writes is for the terminal being timed.
  Setup setup(1, 1);
  std::vector<double> toHost, toTerminal;
  if (!LatencySamples(setup, count, toHost, toTerminal)) {
    std::printf("no samples\n");
    return 1;
  }
  Report("last request byte on the pty -> notice at the host", toHost, 1);
  Report("answer notice -> first answer byte on the pty", toTerminal, 1);
  return 0;
}

int Memory() {
  // No terminal answers here. rovan only polls, and the loop below keeps the pty buffers empty for
  // 5 s before the reading.
  Setup setup(8, 32);
  // Silent terminals: drain what rovan writes so no line fills up.
  auto until = Clock::now() + std::chrono::seconds(5);
  char buffer[4096];
  while (Clock::now() < until) {
    for (auto& line : setup.lines) {
      while (read(line->MasterFd(), buffer, sizeof buffer) > 0) {
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  bench::PrintResidentMemory(setup.rovan, "rovan, 8 lines x 32 terminals, headless");
  return 0;
}

// A port nobody listens on now, on the loopback.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

int Connect(int port) {
  // Non-blocking, so the connect below returns while the handshake is still in progress and the
  // result is not checked.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

long ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // atol skips the spaces after "VmRSS:" and stops at " kB", so a line like "VmRSS:   12345 kB"
    // gives 12345. The function returns -1 when no such line exists.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Every terminal answers its poll at once with the empty reply; polls are
// counted. When asked, terminal 1 of the first line sends a request on its
// next poll instead, and acknowledges the answer packets it gets.
class AnsweringLines {
 public:
  // thread_ is declared last, so every other member is built before Run starts on the new thread.
  explicit AnsweringLines(Setup& setup) : setup_(setup), thread_([this] { Run(); }) {}
  // Run checks stop_ at least every 50 ms, the poll timeout, so the join waits at most about that
  // long.
  ~AnsweringLines() {
    stop_ = true;
    thread_.join();
  }
  // A count of polls answered on all lines together since construction.
  long Polls() const { return polls_; }
  // Only one request waits at a time. A second call before terminal 1 of the first line is polled
  // replaces the first.
  void RequestOnNextPoll(const std::string& frame) {
    std::lock_guard guard(requestLock_);
    request_ = frame;
  }
  // When the last request's end byte was written (steady clock, ns), 0 before.
  int64_t RequestWrittenNs() const { return requestWrittenNs_; }
  long AnswersAcknowledged() const { return acknowledged_; }

 private:
  // Keeps one partial frame per line. Each read is split on 00, which starts a frame, and FF,
  // which ends one. Only complete frames are acted on; bytes outside them pile up until the next
  // 00 clears them.
  void Run() {
    std::vector<std::string> frames(setup_.lines.size());
    char buffer[512];
    while (!stop_) {
      std::vector<pollfd> fds;
      // The pollfd list is rebuilt every round, since poll reports results in it.
      for (auto& line : setup_.lines) fds.push_back({line->MasterFd(), POLLIN, 0});
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t l = 0; l < fds.size(); ++l) {
        if (!(fds[l].revents & POLLIN)) continue;
        ssize_t n = read(fds[l].fd, buffer, sizeof buffer);
        for (ssize_t i = 0; i < n; ++i) {
          auto byte = static_cast<uint8_t>(buffer[i]);
          if (byte == 0) frames[l].clear();
          frames[l] += static_cast<char>(byte);
          if (byte != 0xFF) continue;
          // The second byte is the terminal address, as in 00 T ~T FF.
          bool first = l == 0 && frames[l].size() >= 2 && frames[l][1] == 1;
          if (frames[l].size() == 4) {
            ++polls_;
            // Echoing the 4 poll bytes is the terminal's empty reply.
            std::string reply = frames[l];  // 00 T ~T FF is the empty reply too
            if (first) {
              std::lock_guard guard(requestLock_);
              // After the swap, request_ holds the old poll bytes. Clearing it means each request
              // is sent exactly once.
              if (!request_.empty()) reply.swap(request_), request_.clear();
            }
            [[maybe_unused]] ssize_t w = write(fds[l].fd, reply.data(), reply.size());
            // The timestamp is taken only when a request went out, after write has returned.
            if (reply.size() > 4) {
              requestWrittenNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      Clock::now().time_since_epoch()).count();
            }
          } else if (first && frames[l].size() >= 9) {
            // The answer's only packet: acknowledged as a terminal does.
            [[maybe_unused]] ssize_t w = write(fds[l].fd, "\x00\x01\xFE\x01\xFE\xFF", 6);
            ++acknowledged_;
          }
        }
      }
    }
  }
  // Refers to the caller's Setup, which must outlive this object, because Run reads its lines.
  Setup& setup_;
  std::atomic<bool> stop_{false};
  std::atomic<long> polls_{0};
  // Guards request_, which is shared between RequestOnNextPoll and Run.
  std::mutex requestLock_;
  std::string request_;
  // Atomic because Run writes it while the main thread reads it.
  std::atomic<int64_t> requestWrittenNs_{0};
  std::atomic<long> acknowledged_{0};
  std::thread thread_;
};

// Last request byte -> host notice on a busy rovan: 8 lines x 32 terminals
// answering their polls, terminal 1 of Com1 sending a request after its
// poll; the host answers each one so the next may come.
bool BusyFloorSamples(int count, std::vector<double>& toHost) {
  // Eight lines of 32 terminals, all answering polls through AnsweringLines.
  Setup setup(8, 32);
  AnsweringLines lines(setup);
  // One second for rovan to settle into its polling rounds before timing begins.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::string txt = setup.root + "/home/TXT";
  for (int i = 0; i < count; ++i) {
    // The previous write time. An unchanged value after the notice means the notice arrived
    // without this request having been written.
    int64_t before = lines.RequestWrittenNs();
    long acknowledged = lines.AnswersAcknowledged();
    lines.RequestOnNextPoll(RequestFrame("REQ" + std::to_string(i)));
    auto notice = setup.host->Receive(5000);
    auto noticed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    if (!notice || notice->lParam != 1 || lines.RequestWrittenNs() == before) return false;
    // Nanoseconds on the steady clock, converted to milliseconds. For example, 1 200 000 ns gives
    // 1.2 ms.
    toHost.push_back(static_cast<double>(noticed - lines.RequestWrittenNs()) / 1e6);
    auto request = platform::ReadLines(txt, "T1.Txt").value_or(std::vector<std::string>{"?"});
    platform::WriteLines(txt, "R1.Txt", {request[0], "OK " + std::to_string(i)});
    platform::PostHostMessage(setup.rovan, {0x500, 0, 1});
    auto deadline = Clock::now() + std::chrono::seconds(5);
    // The next request waits until this answer is acknowledged, so two exchanges never overlap.
    while (lines.AnswersAcknowledged() == acknowledged) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

// Starts a quiet 8 × 32 rovan, measures its poll rate and memory, and then measures both again
// under the clients below.
int Msgserv(double seconds) {
  int port = FreePort();
  // Set before Setup, so the spawned rovan inherits the port and address.
  setenv("ROVAN_MSGSERV_PORT", std::to_string(port).c_str(), 1);
  setenv("ROVAN_MSGSERV_ADDRESS", "127.0.0.1", 1);
  Setup setup(8, 32);
  AnsweringLines lines(setup);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Counts polls over s seconds. For example, 10 000 polls in 5 s gives 2000 polls/s.
  auto rate = [&](double s) {
    long before = lines.Polls();
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
    return static_cast<double>(lines.Polls() - before) / s;
  };
  double quiet = rate(seconds);
  long quietKb = ResidentKb(setup.rovan);

  std::vector<int> idle;
  // These clients connect and then never send anything.
  for (int i = 0; i < 250; ++i) idle.push_back(Connect(port));
  // The garbage clients send lengths that are no numbers and connect again
  // whenever the server closes them.
  std::atomic<bool> stop{false};
  std::atomic<long> reconnects{0};
  // Each of the 50 sockets sends "zq!?garbage" and checks for a close without blocking. Closed
  // sockets are replaced by new connections.
  std::thread garbage([&] {
    std::vector<int> fds;
    for (int i = 0; i < 50; ++i) fds.push_back(Connect(port));
    char buffer[64];
    while (!stop) {
      for (int& fd : fds) {
        // MSG_NOSIGNAL, together with the SIG_IGN set in main, turns a write to a closed socket
        // into an error instead of a signal.
        [[maybe_unused]] ssize_t w = send(fd, "zq!?garbage", 11, MSG_NOSIGNAL);
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // A recv result of 0 means rovan closed the socket. EAGAIN means nothing to read yet, and
        // ENOTCONN means the non-blocking connect has not finished, so neither counts as a close.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)) {
          close(fd);
          fd = Connect(port);
          ++reconnects;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int fd : fds) close(fd);
  });
  // Gives the clients 500 ms to connect before the second measurement starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double attacked = rate(seconds);
  long attackedKb = ResidentKb(setup.rovan);
  stop = true;
  garbage.join();
  for (int fd : idle) close(fd);

  std::printf("poll rate, 8 lines x 32 terminals answering empty replies, %.0f s each:\n", seconds);
  std::printf("  quiet:                         %.0f polls/s\n", quiet);
  // For example, 2000 polls/s quiet and 1900 under the clients prints -5.0 %.
  std::printf("  250 idle + 50 garbage clients: %.0f polls/s (%+.1f %%; %ld garbage connections closed by rovan)\n",
              attacked, (attacked / quiet - 1) * 100, reconnects.load());
  std::printf("  goal: within 10 %%\n");
  std::printf("resident memory: quiet %ld kB, under the clients %ld kB, growth %ld kB (goal: < 10 MB)\n", quietKb,
              attackedKb, attackedKb - quietKb);
  return 0;
}

int Window(double seconds) {
  // Without a display variable, the shown-window round could not start.
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    std::fprintf(stderr, "rovan_bench window needs a display: xvfb-run -a build/bench/rovan_bench window\n");
    return 2;
  }
  double rates[2];
  bench::Summary latency[2];
  // Round 0 is headless and round 1 shows the window. Each round measures the poll rate on 8 × 32
  // and then latency on 1 × 1.
  for (int shown = 0; shown < 2; ++shown) {
    {
      // The inner block ends this rovan before the 1 × 1 Setup below binds the host socket again.
      Setup setup(8, 32, shown == 1);
      AnsweringLines lines(setup);
      std::this_thread::sleep_for(std::chrono::seconds(2));
      long before = lines.Polls();
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      rates[shown] = static_cast<double>(lines.Polls() - before) / seconds;
    }
    Setup setup(1, 1, shown == 1);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<double> toHost, toTerminal;
    if (!LatencySamples(setup, 200, toHost, toTerminal)) {
      std::printf("no latency samples\n");
      return 1;
    }
    latency[shown] = bench::Summarize(toHost);
  }
  std::printf("poll rate, 8 lines x 32 terminals answering empty replies, %.0f s each:\n", seconds);
  std::printf("  headless:                            %.0f polls/s\n", rates[0]);
  std::printf("  window shown, traffic log running:   %.0f polls/s (%+.1f %%)\n", rates[1], (rates[1] / rates[0] - 1) * 100);
  std::printf("last request byte on the pty -> notice at the host, 200 requests:\n");
  std::printf("  headless:                            median %.3f ms, p90 %.3f ms\n", latency[0].median, latency[0].p90);
  std::printf("  window shown, traffic log running:   median %.3f ms, p90 %.3f ms (%+.1f %%)\n", latency[1].median,
              latency[1].p90, (latency[1].median / latency[0].median - 1) * 100);
  std::printf("  goal: both within 10 %%\n");
  return 0;
}

// The floor: what any program must do at the least for a request — read the
// line, write a small file on the frame's end byte, post one datagram. Runs
// in a child process on line COM9 and posts to `hostHandle`.
[[noreturn]] void RunBareRelay(const std::string& folder, int64_t hostHandle) {
  // Floor creates the pty COM9 in the folder Setup put in COMPORT_DIR, and does so before forking
  // this child.
  platform::SerialOpenError error;
  std::string detail;
  platform::SerialLine line = platform::SerialLine::Open("COM9", error, detail);
  // _exit is used in this forked child so it skips the parent's atexit handlers and inherited
  // stdio buffers. It never returns, so no destructor from the parent's stack runs here.
  if (!line.IsOpen()) _exit(1);
  std::string frame;
  char buffer[256];
  std::string file = folder + "/T9.Txt";
  for (;;) {
    pollfd in{line.Fd(), POLLIN, 0};
    poll(&in, 1, -1);
    int n = line.ReadSome(buffer, sizeof buffer);
    // A read error ends the relay. The parent stops it with SIGTERM in any case.
    if (n < 0) _exit(0);
    // Unlike ReadFrame, this loop has no start-byte handling. Everything up to each FF is written
    // to T9.Txt, replacing its contents, and then one notice is posted.
    for (int i = 0; i < n; ++i) {
      frame += buffer[i];
      if (static_cast<uint8_t>(buffer[i]) != 0xFF) continue;
      int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        [[maybe_unused]] ssize_t w = write(fd, frame.data(), frame.size());
        close(fd);
      }
      platform::PostHostMessage(hostHandle, {0x500, 0, 9});
      frame.clear();
    }
  }
}

// Last request byte -> host notice: rovan against the bare relay, in the
// same run, as a ratio of medians.
int Floor(int count) {
  // Three sample sets from one run: the bare relay, rovan with one terminal, and rovan with 8 × 32
  // terminals.
  std::vector<double> bare, toHost, toTerminal, busy;
  {
    // The relay's COM9 pty shares this Setup's tree with rovan's COM1.
    Setup setup(1, 1);
    tools::PtyLine relayLine(setup.root + "/lines/COM9");
    // A handle offset from this process's pid, so the relay's socket is separate from the one
    // Setup bound to getpid().
    int64_t relayHandle = getpid() + 4000000;
    std::string error;
    auto relayHost = platform::HostMessageSocket::Bind(relayHandle, error);
    pid_t relay = fork();
    // The child never returns from RunBareRelay.
    if (relay == 0) RunBareRelay(setup.root + "/relay", relayHandle);
    // The 500 ms pause before the first request gives the child time to open COM9 and this folder
    // time to exist.
    std::filesystem::create_directories(setup.root + "/relay");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int i = 0; i < count; ++i) {
      std::string request = RequestFrame("REQ" + std::to_string(i));
      [[maybe_unused]] ssize_t w = write(relayLine.MasterFd(), request.data(), request.size());
      auto written = Clock::now();
      if (!relayHost->Receive(2000)) break;
      bare.push_back(Ms(Clock::now() - written));
      // A 2 ms gap between requests, so each frame reaches the relay on its own.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(relay, SIGTERM);
    waitpid(relay, nullptr, 0);
    // The one-terminal rovan is timed only after the relay has been reaped, on the same Setup.
    if (bare.empty() || !LatencySamples(setup, count, toHost, toTerminal)) {
      std::printf("no samples\n");
      return 1;
    }
  }  // that rovan ends: the busy one takes the host's mailbox
  // Terminal 1 comes round once in 32 polls of its line (about 2 s): fewer
  // samples there, or the run takes ten minutes.
  int busyCount = std::max(20, count / 10);
  if (!BusyFloorSamples(busyCount, busy)) {
    std::printf("no samples on the busy rovan\n");
    return 1;
  }
  // Each ratio is rovan's median divided by the relay's. For example, 0.5 ms against 0.2 ms prints
  // 2.50.
  bench::Summary relayed = bench::Summarize(bare), rovan = bench::Summarize(toHost), loaded = bench::Summarize(busy);
  std::printf("last request byte on the pty -> notice at the host, %d requests each:\n", count);
  std::printf("  bare relay (read, write a file, post):   median %.3f ms, p90 %.3f ms\n", relayed.median, relayed.p90);
  std::printf("  rovan, 1 line x 1 terminal:              median %.3f ms, p90 %.3f ms (ratio %.2f)\n", rovan.median,
              rovan.p90, rovan.median / relayed.median);
  std::printf("  rovan, 8 lines x 32 answering terminals: median %.3f ms, p90 %.3f ms (ratio %.2f, %d requests)\n",
              loaded.median, loaded.p90, loaded.median / relayed.median, busyCount);
  std::printf("  goal: ratio of medians < 3\n");
  return 0;
}

// Link pace and request latency with the metrics endpoint scraped every
// 100 ms against without it; and what the counters take for 8 x 32.
int Metrics(double seconds) {
  double rates[2];
  bench::Summary latency[2];
  // Only round 1 starts a scraper, so scrapes[0] stays 0.
  long scrapes[2] = {0, 0};
  for (int scraped = 0; scraped < 2; ++scraped) {
    // A new port each round. In round 0, ROVAN_METRICS_ADDRESS is cleared instead, and nothing
    // scrapes.
    int port = FreePort();
    if (scraped == 1) {
      setenv("ROVAN_METRICS_ADDRESS", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    } else {
      unsetenv("ROVAN_METRICS_ADDRESS");
    }
    std::atomic<bool> stop{false};
    // Captures scraped, port and stop by reference, so each use scrapes the current round's port
    // and adds to that round's count.
    auto scrapeEvery100Ms = [&] {
      while (!stop) {
        if (testing_support::HttpGet(port, "/metrics", 1000)) ++scrapes[scraped];
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    };
    {
      Setup setup(8, 32);
      AnsweringLines lines(setup);
      std::thread scraper;
      if (scraped == 1) scraper = std::thread(scrapeEvery100Ms);
      std::this_thread::sleep_for(std::chrono::seconds(2));
      long before = lines.Polls();
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      rates[scraped] = static_cast<double>(lines.Polls() - before) / seconds;
      // The scraper is joined before the Setup destructor closes rovan.
      stop = true;
      if (scraper.joinable()) scraper.join();
    }
    // Reset so the scraper started for the latency phase actually runs.
    stop = false;
    Setup setup(1, 1);
    std::thread scraper;
    if (scraped == 1) scraper = std::thread(scrapeEvery100Ms);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<double> toHost, toTerminal;
    bool sampled = LatencySamples(setup, 200, toHost, toTerminal);
    stop = true;
    if (scraper.joinable()) scraper.join();
    if (!sampled) {
      std::printf("no latency samples\n");
      return 1;
    }
    latency[scraped] = bench::Summarize(toHost);
  }
  unsetenv("ROVAN_METRICS_ADDRESS");
  std::printf("poll rate, 8 lines x 32 terminals answering empty replies, %.0f s each:\n", seconds);
  std::printf("  no endpoint:                    %.0f polls/s\n", rates[0]);
  std::printf("  endpoint scraped every 100 ms:  %.0f polls/s (%+.1f %%; %ld scrapes)\n", rates[1],
              (rates[1] / rates[0] - 1) * 100, scrapes[1]);
  std::printf("last request byte on the pty -> notice at the host, 200 requests:\n");
  std::printf("  no endpoint:                    median %.3f ms, p90 %.3f ms\n", latency[0].median, latency[0].p90);
  std::printf("  endpoint scraped every 100 ms:  median %.3f ms, p90 %.3f ms (%+.1f %%)\n", latency[1].median,
              latency[1].p90, (latency[1].median / latency[0].median - 1) * 100);
  std::printf("  goal: both within 2 %%\n");
  // Static sizes only, for 256 terminal, 8 line and 1 program records. Memory these types might
  // allocate is not counted.
  size_t counters = 8 * 32 * sizeof(rovan::TerminalHealth) + 8 * sizeof(rovan::LineHealth) + sizeof(rovan::ProgramHealth);
  std::printf("link-health counters for 8 lines x 32 terminals: %zu bytes (goal: < 1 MB)\n", counters);
  return 0;
}

// Link pace and request latency with every line captured (ROVAN_CAPTURE)
// against without it.
int Capture(double seconds) {
  double rates[2];
  bench::Summary latency[2];
  // Round 1 sets ROVAN_CAPTURE to this file before both of its Setups, so both rovan processes in
  // that round are spawned with capture on.
  std::string file = std::filesystem::temp_directory_path().string() + "/rovan-bench-capture.pcapng";
  for (int captured = 0; captured < 2; ++captured) {
    if (captured == 1) {
      setenv("ROVAN_CAPTURE", file.c_str(), 1);
    } else {
      unsetenv("ROVAN_CAPTURE");
    }
    {
      Setup setup(8, 32);
      AnsweringLines lines(setup);
      std::this_thread::sleep_for(std::chrono::seconds(2));
      long before = lines.Polls();
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      rates[captured] = static_cast<double>(lines.Polls() - before) / seconds;
    }
    Setup setup(1, 1);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<double> toHost, toTerminal;
    if (!LatencySamples(setup, 200, toHost, toTerminal)) {
      std::printf("no latency samples\n");
      return 1;
    }
    latency[captured] = bench::Summarize(toHost);
  }
  unsetenv("ROVAN_CAPTURE");
  std::error_code ignored;
  // The error code is ignored, so a missing capture file does not throw.
  std::filesystem::remove(file, ignored);
  std::printf("poll rate, 8 lines x 32 terminals answering empty replies, %.0f s each:\n", seconds);
  std::printf("  capture off:  %.0f polls/s\n", rates[0]);
  std::printf("  capture on:   %.0f polls/s (%+.1f %%)\n", rates[1], (rates[1] / rates[0] - 1) * 100);
  std::printf("last request byte on the pty -> notice at the host, 200 requests:\n");
  std::printf("  capture off:  median %.3f ms, p90 %.3f ms\n", latency[0].median, latency[0].p90);
  std::printf("  capture on:   median %.3f ms, p90 %.3f ms (%+.1f %%)\n", latency[1].median, latency[1].p90,
              (latency[1].median / latency[0].median - 1) * 100);
  std::printf("  goal: both within 2 %%\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Ignoring SIGPIPE makes writes to closed sockets fail with an error instead of ending the
  // bench.
  std::signal(SIGPIPE, SIG_IGN);
  std::string what = argc > 1 ? argv[1] : "";
  // Counts default to 300 and durations to 5 s. A non-numeric count gives 0 samples, which ends
  // with "no samples" and exit code 1.
  if (what == "latency") return Latency(argc > 2 ? std::atoi(argv[2]) : 300);
  if (what == "memory") return Memory();
  if (what == "msgserv") return Msgserv(argc > 2 ? std::atof(argv[2]) : 5);
  if (what == "window") return Window(argc > 2 ? std::atof(argv[2]) : 5);
  if (what == "metrics") return Metrics(argc > 2 ? std::atof(argv[2]) : 5);
  if (what == "floor") return Floor(argc > 2 ? std::atoi(argv[2]) : 300);
  if (what == "capture") return Capture(argc > 2 ? std::atof(argv[2]) : 5);
  // Any other argument, or none, prints the usage and returns 2.
  std::fprintf(stderr,
               "usage: rovan_bench latency [count] | floor [count] | memory | msgserv [seconds] | window [seconds] | metrics [seconds] | capture [seconds]\n");
  return 2;
}
