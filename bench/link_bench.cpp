// Benchmarks of Rovan's radio link over real pseudo-terminals.
//   link_bench idle [seconds]     CPU of the link thread with 8 lines x 32
//                                 terminals: silent, then answering empty replies
//   link_bench latency [count]    last byte of a request frame written to the
//                                 pty -> the translation is called
//   link_bench download [records] a download of one table to two terminals on
//                                 a pty against the pauses the protocol mandates
//   link_bench adapter [seconds]  one line of 32 answering terminals on a pty, and
//                                 behind a simulated USB-serial adapter at 16 ms
//                                 and at 1 ms: poll round and polls per second;
//                                 then at 16 ms, the reply wait swept down to
//                                 where polls go without a reply within it
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/sample_stats.h"
#include "platform/exchange_files.h"
#include "platform/host_messages.h"
#include "rovan/download/download_run.h"
#include "rovan/link/link_health.h"
#include "rovan/link/read_thread.h"
#include "tools/common/pty_line.h"
#include "tools/terminal-sim/sim_line.h"

namespace {

using Steady = std::chrono::steady_clock;

// Reads the CPU time a thread has used so far from its per-thread CPU clock, in milliseconds, or
// -1 when the clock id cannot be obtained.
double ThreadCpuMs(pthread_t thread) {
  clockid_t id;
  if (pthread_getcpuclockid(thread, &id) != 0) return -1;
  timespec ts;
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// mkdtemp fills the XXXXXX in place and returns the same buffer, which becomes the folder's path.
std::string MakeFolder() {
  std::string pattern = "/tmp/rd-bench-XXXXXX";
  return mkdtemp(pattern.data());
}

// A translator that ignores every request, so the link sees no host answers.
class NoHost final : public rovan::ITranslator {
 public:
  void Translate(rovan::TReadThread&, rovan::TMComDcj&, rovan::TDcjXx&) override {}
};

// Simulated lines of 32 terminals each in `folder`, polled by the real link
// on a thread of its own from construction to destruction, with the link's
// health counted as the program counts it.
class PolledLines {
 public:
  // Designated initialisers in the callers set only the fields they change; the rest keep these
  // defaults.
  struct Options {
    int lines = 8;
    bool silent = false;
    int adapterLatencyMs = 0;  // 0: a bare pty
    double replyWaitMs = rovan::kInitialReplyWaitMs;
  };
  // What the link counted over all terminals.
  struct Counts {
    uint64_t polls = 0, timeouts = 0, badFrames = 0, retries = 0;
  };

  // For each line it starts a simulator named ComN in `folder`, adds a pool port of the same name
  // with terminals 001 to 032, and gives the simulator terminals 1 to 32; the simulators are
  // started before the link opens its ports, and health is attached to the finished pool before
  // the link is created.
  PolledLines(const std::string& folder, const Options& options) : pool_(platform::SystemClock(), ui_) {
    for (int line = 1; line <= options.lines; ++line) {
      std::string name = "Com" + std::to_string(line);
      sims_.push_back(std::make_unique<tools::SimLine>(folder, name));
      sims_.back()->SetAdapterLatency(options.adapterLatencyMs);
      pool_.ports.emplace_back();
      pool_.ports.back().PortName = name;
      for (int t = 1; t <= 32; ++t) {
        char number[16];
        std::snprintf(number, sizeof number, "%03d", t);
        pool_.ports.back().Terminals.emplace_back();
        pool_.ports.back().Terminals.back().Number = number;
        sims_.back()->With(
            [&](tools::TerminalSimulator& sim) { sim.AddTerminal(static_cast<uint8_t>(t)).silent = options.silent; });
      }
      sims_.back()->Start();
    }
    // Totals reads the terminals through the health object, so it must be attached to the pool
    // only after every port and terminal is in place.
    health_.Attach(pool_);
    link_ = std::make_unique<rovan::TReadThread>(pool_, platform::SystemClock(), ui_, folder);
    link_->SetTranslator(&host_);
    link_->SetHealth(&health_);
    link_->SetSettingReplyWait(options.replyWaitMs);
    link_->Create(std::make_shared<rovan::SystemPortOpener>());
    // Execute runs on its own thread from here until the destructor calls Terminate.
    runner_ = std::thread([this] { link_->Execute(); });
  }
  // Terminate must make Execute return, or the join would wait for ever.
  ~PolledLines() {
    link_->Terminate();
    runner_.join();
  }
  PolledLines(const PolledLines&) = delete;
  PolledLines& operator=(const PolledLines&) = delete;

  // The native handle lets ThreadCpuMs read the link thread's CPU clock.
  pthread_t LinkThread() { return runner_.native_handle(); }
  // Sums the counters of every terminal on every line; they only grow, so callers difference two
  // snapshots to get one interval.
  Counts Totals() const {
    Counts counts;
    for (const auto& line : health_.Lines()) {
      for (size_t t = 0; t < line.terminals.size(); ++t) {
        const rovan::TerminalHealth& h = line.terminalHealth[t];
        counts.polls += h.polls.Get();
        counts.timeouts += h.timeouts.Get();
        counts.badFrames += h.badFrames.Get();
        counts.retries += h.retries.Get();
      }
    }
    return counts;
  }

 private:
  // Members are destroyed in reverse order, so the link goes before the host, health, pool and UI
  // it uses, and the simulated lines are destroyed last.
  std::vector<std::unique_ptr<tools::SimLine>> sims_;
  rovan::SilentLinkUi ui_;
  rovan::PortPool pool_;
  rovan::LinkHealth health_;
  NoHost host_;
  std::unique_ptr<rovan::TReadThread> link_;
  std::thread runner_;
};

// Waits 200 ms so the link reaches a steady state, then gives the link thread's CPU time over the
// wall time as a percentage of one core; 50 ms of CPU across 10000 ms is 0.5 %.
double IdleRun(const std::string& lines, bool silent, double seconds) {
  PolledLines polled(lines, {.lines = 8, .silent = silent});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // settle
  double cpuStart = ThreadCpuMs(polled.LinkThread());
  auto wallStart = Steady::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double cpu = ThreadCpuMs(polled.LinkThread()) - cpuStart;
  double wall = std::chrono::duration<double, std::milli>(Steady::now() - wallStart).count();
  return cpu / wall * 100.0;
}

// COMPORT_DIR is set before any line is opened; the two runs share the folder one after the other,
// the first PolledLines being destroyed before the second is built.
int Idle(double seconds) {
  std::string lines = MakeFolder();
  setenv("COMPORT_DIR", lines.c_str(), 1);
  double silent = IdleRun(lines, true, seconds);
  double answering = IdleRun(lines, false, seconds);
  std::printf("idle link, 8 lines x 32 terminals, %.0f s each:\n", seconds);
  std::printf("  silent terminals:            %.3f %% of one core\n", silent);
  std::printf("  terminals with empty replies: %.3f %% of one core\n", answering);
  std::printf("  goal: < 2 %%\n");
  std::filesystem::remove_all(lines);
  return 0;
}

// Serves each request by noting the time and answering with one piece.
class TimingHost final : public rovan::ITranslator {
 public:
  // Stamps the call time in steady-clock ticks, then queues the single packet OK from its start
  // and sends it at once.
  void Translate(rovan::TReadThread& link, rovan::TMComDcj&, rovan::TDcjXx& terminal) override {
    called.store(Steady::now().time_since_epoch().count());
    terminal.Packets = {"OK"};
    terminal.NextPacket = 0;
    link.SendNextPacket();
  }
  std::atomic<int64_t> called{0};
};

// Plays the terminal on the pty's master: each poll is answered with a fresh request frame, and
// the time from the request's last byte written to the translator's call is sampled until `count`
// samples exist or the line stays silent for 2 s.
int Latency(int count) {
  std::string lines = MakeFolder();
  setenv("COMPORT_DIR", lines.c_str(), 1);
  tools::PtyLine pty(lines + "/COM1");
  rovan::SilentLinkUi ui;
  rovan::PortPool pool(platform::SystemClock(), ui);
  pool.ports.emplace_back();
  pool.ports[0].PortName = "Com1";
  pool.ports[0].Terminals.emplace_back();
  pool.ports[0].Terminals[0].Number = "001";
  rovan::TReadThread link(pool, platform::SystemClock(), ui, lines);
  TimingHost host;
  link.SetTranslator(&host);
  link.Create(std::make_shared<rovan::SystemPortOpener>());
  link.Start();

  std::vector<double> samples;
  std::string frame;
  char buffer[256];
  int sent = 0;
  while (static_cast<int>(samples.size()) < count) {
    pollfd in{pty.MasterFd(), POLLIN, 0};
    if (poll(&in, 1, 2000) <= 0) break;
    ssize_t n = read(pty.MasterFd(), buffer, sizeof buffer);
    for (ssize_t i = 0; i < n; ++i) {
      uint8_t byte = static_cast<uint8_t>(buffer[i]);
      // A zero byte opens a new frame and drops anything gathered before it.
      if (byte == 0) frame.clear();
      frame += static_cast<char>(byte);
      if (byte != 0xFF) continue;
      // A frame that reaches 0xFF at four bytes is taken as a poll.
      if (frame.size() == 4) {  // a poll: send a fresh request
        std::string data = "REQ" + std::to_string(++sent);
        std::string payload = std::string("\x01\x01", 2) + data;
        unsigned sum = 0;
        for (char c : payload) sum += static_cast<uint8_t>(c);
        std::string request = std::string("\x00\x01\xFE\x18\xE7", 5) + static_cast<char>(payload.size()) + payload +
                              static_cast<char>(sum % 128 + 1) + '\xFF';
        // Cleared before the write, so the wait below can only end on this request's translation.
        host.called = 0;
        [[maybe_unused]] ssize_t w = write(pty.MasterFd(), request.data(), request.size());
        auto written = Steady::now().time_since_epoch().count();
        while (host.called.load() == 0) std::this_thread::yield();
        // The difference of two tick counts divided by 1e6 gives the printed milliseconds.
        samples.push_back(static_cast<double>(host.called.load() - written) / 1e6);
      } else if (frame.size() > 6) {  // an answer packet: acknowledge it
        // A frame longer than six bytes is taken as an answer packet and acknowledged with a fixed
        // frame.
        [[maybe_unused]] ssize_t w = write(pty.MasterFd(), "\x00\x01\xFE\x01\xFE\xFF", 6);
      }
    }
  }
  link.Terminate();
  link.Join();
  std::filesystem::remove_all(lines);
  if (samples.empty()) {
    std::printf("no samples\n");
    return 1;
  }
  bench::Summary s = bench::Summarize(samples);
  std::printf("request frame on the pty -> translation called, %zu requests:\n", s.count);
  std::printf("  median %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms (goal: median < 1 ms)\n", s.median, s.p90, s.p99,
              s.max);
  return 0;
}

// Permits every download at once, as a host that is ready does.
class PermittingHost final : public rovan::IHostNotifier {
 public:
  // Set before any download starts, since PostToHost posts through it.
  rovan::TReadThread* link = nullptr;
  bool PostToHost(uint32_t, int64_t, int64_t lParam) override {
    // Answers every notice whose lParam is 11 by posting kMsgDownloadPermission with 11 onto the
    // link's own queue; every post reports success.
    if (lParam == 11) link->Messages().Post({rovan::kMsgDownloadPermission, 0, 11});
    return true;
  }
};

class CountingView final : public rovan::IDownloadView {
 public:
  // Keeps only each terminal's latest status, under the lock, and it is read once the link has
  // been joined.
  void ShowStatus(int terminal, const std::string& text, bool) override {
    std::lock_guard guard(lock);
    last[terminal] = text;
  }
  std::mutex lock;
  std::map<int, std::string> last;
};

// Declines the test pass, hands the download to the run, and stamps the moment the link reports
// the download finished.
class FinishSignal final : public rovan::ILinkModes {
 public:
  explicit FinishSignal(rovan::DownloadRun& run) : run_(run) {}
  bool RunTestPass(rovan::TReadThread&) override { return false; }
  void RunDownload(rovan::TReadThread& link) override { run_.Run(link); }
  void DownloadFinished() override { finished = Steady::now().time_since_epoch().count(); }
  std::atomic<int64_t> finished{0};

 private:
  rovan::DownloadRun& run_;
};

// Downloads table 3, holding `records` records, to terminals 1 and 2 and compares the time to the
// mandated pauses; with the default 60 records that is 500 + 59 × 100 = 6400 ms plus
// kBeforeClosingMs.
int Download(int records) {
  std::string lines = MakeFolder();
  setenv("COMPORT_DIR", lines.c_str(), 1);
  // 菜品类别 (table 3): 500 ms after the first record, 100 ms after the others.
  std::vector<std::string> table;
  for (int i = 1; i <= records; ++i) table.push_back(std::string("C").append(std::to_string(i)));
  platform::WriteLines(lines, "菜品类别表.Txt", table);
  const rovan::DownloadTable& info = rovan::TableByNumber(3);
  // The first record takes the table's first pause, each of the other records takes the other
  // pause, and the closing wait is added once.
  double mandated = info.firstPauseMs + (records - 1) * info.otherPauseMs + rovan::kBeforeClosingMs;

  tools::SimLine sim(lines, "Com1");
  sim.With([](tools::TerminalSimulator& s) {
    s.AddTerminal(1);
    s.AddTerminal(2);
  });
  sim.Start();
  rovan::SilentLinkUi ui;
  rovan::PortPool pool(platform::SystemClock(), ui);
  pool.ports.emplace_back();
  pool.ports[0].PortName = "Com1";
  for (const char* number : {"001", "002"}) {
    pool.ports[0].Terminals.emplace_back();
    pool.ports[0].Terminals.back().Number = number;
  }
  rovan::TReadThread link(pool, platform::SystemClock(), ui, lines);
  NoHost noHost;
  link.SetTranslator(&noHost);
  PermittingHost host;
  host.link = &link;
  CountingView view;
  rovan::DownloadRun run(host, rovan::ExchangeFolder(lines), view);
  FinishSignal modes(run);
  link.SetModes(&modes);
  link.Create(std::make_shared<rovan::SystemPortOpener>());
  link.Start();
  // Gives the link 300 ms to open its port and start polling before the download is asked for.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  run.Prepare({1, 2}, rovan::FlagsFromTags({503}));
  // The mode's port is named before the mode changes, so the download runs on Com1.
  pool.ModePortName = "Com1";
  // Stamped just before the switch, so the measurement spans the whole download up to
  // DownloadFinished.
  auto start = Steady::now().time_since_epoch().count();
  link.SetLinkMode(rovan::LinkModeValue::Download);
  while (modes.finished.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  double measured = static_cast<double>(modes.finished.load() - start) / 1e6;
  link.Terminate();
  link.Join();
  int received = 0;
  sim.With([&](tools::TerminalSimulator& s) {
    // Adds up the records each simulated terminal kept in table 3, read only after the link has
    // stopped.
    for (uint8_t t : {1, 2}) received += static_cast<int>(s.Find(t)->tables[3].records.size());
  });
  std::filesystem::remove_all(lines);
  std::printf("download of %d records to two terminals on a pty:\n", records);
  std::printf("  measured %.0f ms, mandated pauses %.0f ms, ratio %.3f (goal: <= 1.05)\n", measured, mandated,
              measured / mandated);
  std::printf("  records kept by the terminals: %d of %d; status: \"%s\" / \"%s\"\n", received, 2 * records,
              view.last[1].c_str(), view.last[2].c_str());
  return 0;
}

// One line of 32 terminals answering their polls with empty replies, for
// `seconds` after a settling moment.
struct AdapterRun {
  double pollsPerSecond = 0;
  PolledLines::Counts counts;
};

// Builds one line at the given adapter latency and reply wait, waits 500 ms, then differences the
// link's counters across `seconds` of polling; each call makes a fresh PolledLines in the same
// folder.
AdapterRun RunOneLine(const std::string& lines, int adapterLatencyMs, double replyWaitMs, double seconds) {
  PolledLines polled(lines, {.lines = 1, .adapterLatencyMs = adapterLatencyMs, .replyWaitMs = replyWaitMs});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // settle
  PolledLines::Counts before = polled.Totals();
  auto started = Steady::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  PolledLines::Counts after = polled.Totals();
  double wall = std::chrono::duration<double>(Steady::now() - started).count();
  AdapterRun run;
  run.counts = {after.polls - before.polls, after.timeouts - before.timeouts, after.badFrames - before.badFrames,
                after.retries - before.retries};
  run.pollsPerSecond = static_cast<double>(run.counts.polls) / wall;
  return run;
}

void PrintRun(const char* label, const AdapterRun& run) {
  // A round polls each of the 32 terminals once, so 64 polls/s gives a 0.5 s round and 15.6 ms a
  // poll; no polls prints zero instead of dividing by it.
  double roundS = run.pollsPerSecond > 0 ? 32 / run.pollsPerSecond : 0;
  const PolledLines::Counts& c = run.counts;
  std::printf("  %-22s round %.3f s, %5.1f polls/s (%.1f ms a poll); %llu polls: %llu no reply within the wait, "
              "%llu another terminal's late reply, %llu sent again\n",
              label, roundS, run.pollsPerSecond, run.pollsPerSecond > 0 ? 1000 / run.pollsPerSecond : 0,
              static_cast<unsigned long long>(c.polls), static_cast<unsigned long long>(c.timeouts),
              static_cast<unsigned long long>(c.badFrames), static_cast<unsigned long long>(c.retries));
}

// Compares a bare pty with adapters at 16 ms and 1 ms at the default reply wait, then holds the
// adapter at 16 ms and sweeps the wait down from 60 ms to 1 ms.
int Adapter(double seconds) {
  std::string lines = MakeFolder();
  setenv("COMPORT_DIR", lines.c_str(), 1);
  double defaultWait = rovan::kInitialReplyWaitMs;
  std::printf("one line of 32 terminals answering empty replies, reply wait %.0f ms, %.0f s each:\n", defaultWait,
              seconds);
  PrintRun("pty, no adapter:", RunOneLine(lines, 0, defaultWait, seconds));
  PrintRun("adapter at 16 ms:", RunOneLine(lines, 16, defaultWait, seconds));
  PrintRun("adapter at 1 ms:", RunOneLine(lines, 1, defaultWait, seconds));
  // The setting takes 30 ms and up; the shorter waits are set on the link
  // directly, to show where the adapter's hold starts to outlast the wait.
  std::printf("adapter at 16 ms, reply wait swept (the setting takes 30 ms and up), %.0f s each:\n", seconds);
  // The waits under 30 ms are handed to the link through SetSettingReplyWait in RunOneLine.
  for (double wait : {60.0, 40.0, 30.0, 20.0, 10.0, 5.0, 3.0, 2.0, 1.0}) {
    char label[64];
    std::snprintf(label, sizeof label, "reply wait %2.0f ms:", wait);
    PrintRun(label, RunOneLine(lines, 16, wait, seconds));
  }
  std::filesystem::remove_all(lines);
  return 0;
}

}  // namespace

// Picks the benchmark by its first argument, with defaults of 10 s, 500 requests, 60 records and
// 10 s; anything else prints the usage and returns 2.
int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "idle") return Idle(argc > 2 ? std::atof(argv[2]) : 10);
  if (what == "latency") return Latency(argc > 2 ? std::atoi(argv[2]) : 500);
  if (what == "download") return Download(argc > 2 ? std::atoi(argv[2]) : 60);
  if (what == "adapter") return Adapter(argc > 2 ? std::atof(argv[2]) : 10);
  std::fprintf(stderr, "usage: link_bench idle [seconds] | latency [count] | download [records] | adapter [seconds]\n");
  return 2;
}
