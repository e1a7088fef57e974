// Benchmarks of Dorvik's station link.
//   dorvik_bench receive [megabytes]   ring + state machine throughput on mixed frames
//   dorvik_bench cadence [seconds]     polls per second and tick jitter over a pty
//   dorvik_bench exchange-log [count]  LogExchange cost from the 1st to the count-th request of a day
//   dorvik_bench download [rows]       a download of that many dish rows over a pty against the
//                                      pauses the protocol mandates
//   dorvik_bench handover [count] [folder]  writing a request file: renamed over the last one,
//                                      against the last one removed first (as Dorvik hands it over)
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/sample_stats.h"
#include "dorvik/requests/logs.h"
#include "dorvik/sending/download.h"
#include "dorvik/sending/download_jobs.h"
#include "platform/exchange_files.h"
#include "dorvik/station/com_ctr.h"
#include "dorvik/station/frame_sender.h"
#include "dorvik/station/rcv_thread.h"
#include "dorvik/station/serial_station_line.h"
#include "dorvik/station/station_frames.h"
#include "tools/common/pty_line.h"

namespace {

using Clock = std::chrono::steady_clock;
// Converts a steady-clock duration to floating seconds; callers multiply by 1e6 for microseconds
// or by 1000 for milliseconds.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Stands in for the station's UI, its request sink and its job poster at once, doing nothing
// except counting the requests that reach WriteRequest, which Receive prints as the requests
// handed on.
struct QuietUi final : dorvik::IStationUi, dorvik::IRequestSink, dorvik::IJobPoster {
  void ShowState(std::string_view) override {}
  void AddStationInfo(const std::string&) override {}
  void SetRollCallTimer(bool) override {}
  void ShowStationLostWarning() override {}
  void WriteRequest(const std::string&, std::string_view) override { ++requests; }
  void PostJob(int, int) override {}
  long requests = 0;
};

// Pushes 512 copies of one mixed chunk into the ring, then drains the ring on this same thread,
// and repeats until at least `megabytes` million bytes have gone through; the rate is bytes pushed
// over wall time, so it covers the queue, the state machine and the actions together on one core.
int Receive(double megabytes) {
  // Mixed traffic: requests of two packets, link-test echoes, CRC-coded
  // frames, frames for other addresses and a frame to ignore.
  std::string mix;
  // The payload is written as two literals because "\x07007" would be read as one hex escape
  // swallowing the digits; split, it is the byte 7 followed by the text 007.
  mix += dorvik::DataFrame(0xC1, 0xFF, 1, true, "ZDCX", "\x07" "007" + std::string(50, 'a'));
  mix += dorvik::DataFrame(0xC1, 0xFF, 2, false, "ZDCX", std::string(40, 'b'));
  mix += dorvik::DataFrame(0xC2, 0xFF, 1, false, "TXCS", "\x07" + std::string(53, 'Z'));
  mix += dorvik::DataFrame(0xC1, 0xFF, 1, false, "CRC ", std::string(30, 'c'));
  mix += dorvik::DataFrame(0xC1, 0x05, 1, false, "KT  ", std::string(20, 'd'));
  // Built with an explicit length of 6 because the leading NUL bytes would end a string taken from
  // a plain char pointer at the first byte.
  mix += std::string("\0\0\0\xC1\x01\x09", 6) + std::string(9, 'e');
  std::string chunk;
  while (chunk.size() < 1000) chunk += mix;

  platform::VirtualClock clock;  // the actions' short sleeps cost nothing here
  dorvik::InputRing ring;
  dorvik::StationState state;
  QuietUi ui;
  // The same QuietUi serves as the station UI and as the request sink; the last argument is a
  // callback that ignores its text.
  dorvik::TRcvThread receiver(clock, ring, state, ui, ui, [](const std::string&) {});
  receiver.SetJobPoster(&ui);
  size_t total = static_cast<size_t>(megabytes * 1e6);
  size_t done = 0;
  auto start = Clock::now();
  while (done < total) {
    for (int i = 0; i < 512; ++i) ring.Push(chunk);
    // Draining synchronously here keeps a second thread out of the measurement, which is why the
    // figure is printed as one core's rate.
    receiver.DrainRing();
    // Counts every pushed batch in full, so `done` can pass `total` by up to one batch of 512
    // chunks and the printed megabytes may exceed the request.
    done += 512 * chunk.size();
  }
  double elapsed = Seconds(Clock::now() - start);
  std::printf("receive pipeline (queue + state machine + actions), %.0f MB of mixed frames:\n", done / 1e6);
  std::printf("  %.1f MB/s on one core, %ld requests handed on (goal: >= 100 MB/s)\n", done / 1e6 / elapsed, ui.requests);
  return 0;
}

// Bridges the poll controller to the frame sender: the quiet check and the send happen under the
// send thread's mutex, so nothing else holding that mutex can put bytes on the line between them.
struct Poller final : dorvik::IPoller {
  Poller(dorvik::TMyThread& sendThread, dorvik::FrameSender& sender) : sendThread_(sendThread), sender_(sender) {}
  bool SendPoll(int terminal, const std::function<bool()>& stillQuiet) override {
    std::lock_guard guard(sendThread_.Mutex());
    // If the line is no longer quiet once the lock is held, no poll goes out and the controller is
    // told so by false.
    if (!stillQuiet()) return false;
    sender_.SendPoll(static_cast<uint8_t>(terminal));
    return true;
  }
  dorvik::TMyThread& sendThread_;
  dorvik::FrameSender& sender_;
};

// Runs the real poll controller over a pty for `seconds`, polling terminals 1 to 8 with 15 as the
// Start argument, which matches the printed goal of 15 polls/s; a station thread timestamps
// arriving polls and a bare sleep loop runs alongside for comparison.
int Cadence(double seconds) {
  std::string pattern = "/tmp/rd-dorvik-bench-XXXXXX";
  std::string root = mkdtemp(pattern.data());
  tools::PtyLine pty(root + "/COM1");
  // COMPORT_DIR must point at the folder holding the pty before SerialLine::Open runs, since Open
  // is given only the line's name.
  setenv("COMPORT_DIR", root.c_str(), 1);
  platform::SerialOpenError error;
  std::string detail;
  dorvik::SerialStationLine line("Com1", platform::SerialLine::Open("Com1", error, detail));
  platform::SteadyClock& clock = platform::SystemClock();
  dorvik::StationState state;
  dorvik::TMyThread sendThread(clock), receiveThread(clock);
  dorvik::FrameSender sender(line, clock, state, sendThread);
  Poller poller(sendThread, sender);
  dorvik::TComCtr controller(sendThread, receiveThread, poller, clock);
  controller.SetUpPollList({1, 2, 3, 4, 5, 6, 7, 8});
  std::vector<double> ticks;
  std::mutex tickLock;
  // onTick is called from the controller's side while the results are read here afterwards, so
  // every push is made under tickLock.
  controller.onTick = [&](double at) {
    std::lock_guard guard(tickLock);
    ticks.push_back(at);
  };
  // The station side counts the polls as they arrive on the pty.
  std::atomic<bool> stop{false};
  std::vector<double> arrivals;
  // Reads the pty master with a 50 ms poll timeout, so a set `stop` is seen within about 50 ms;
  // bytes are cut into frames every 6 bytes, so the count stays aligned only while the line
  // carries nothing but 6-byte frames.
  std::thread station([&] {
    char buffer[256];
    std::string frame;
    while (!stop) {
      pollfd in{pty.MasterFd(), POLLIN, 0};
      if (poll(&in, 1, 50) <= 0) continue;
      ssize_t n = read(pty.MasterFd(), buffer, sizeof buffer);
      // One timestamp per read, taken on the same clock as the ticks, so every frame completed by
      // that read shares it.
      double now = clock.NowMs();
      for (ssize_t i = 0; i < n; ++i) {
        frame += buffer[i];
        if (frame.size() == 6) {
          // The explicit length 5 keeps the three leading NULs in the compared prefix.
          if (frame.substr(0, 5) == std::string("\0\0\0\xC0\x01", 5)) arrivals.push_back(now);
          frame.clear();
        }
      }
    }
  });
  // The machine's own timer behaviour, for comparison: a bare loop of
  // absolute sleeps at the same period, measured at the same time.
  std::vector<double> bare;
  // Sleeps to absolute deadlines, so a late wake-up does not push the later ones back; each sample
  // is the distance of one measured interval from 66 ms, which is 1000/15 (66.7 ms) cut to whole
  // milliseconds.
  std::thread baseline([&] {
    auto next = Clock::now();
    auto previous = next;
    while (!stop) {
      next += std::chrono::milliseconds(66);
      std::this_thread::sleep_until(next);
      auto now = Clock::now();
      bare.push_back(std::abs(std::chrono::duration<double, std::milli>(now - previous).count() - 66));
      previous = now;
    }
  });
  controller.Start(15);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // The controller is stopped before `stop` is set, so the station thread can still see the last
  // polls written before the line goes quiet.
  controller.Stop();
  stop = true;
  station.join();
  baseline.join();
  std::filesystem::remove_all(root);
  // A rate and a jitter each need at least two samples, since both are taken from differences
  // between neighbours.
  if (arrivals.size() < 2 || ticks.size() < 2) {
    std::printf("no polls\n");
    return 1;
  }
  // Polls minus one over the span between the first and last arrival; 451 arrivals across 30000 ms
  // give 450 / 30 = 15.0 polls/s.
  double rate = (arrivals.size() - 1) / ((arrivals.back() - arrivals.front()) / 1000.0);
  std::vector<double> jitter;
  // Each sample is how far one tick-to-tick gap lies from the controller's interval; ticks at
  // 100.0 and 167.2 ms with an interval of 66.67 ms give 0.53 ms.
  for (size_t i = 1; i < ticks.size(); ++i) jitter.push_back(std::abs(ticks[i] - ticks[i - 1] - controller.IntervalMs()));
  std::printf("poll cadence over %.0f s on a pty: %zu polls, %.2f polls/s (goal 15.0 +- 0.5)\n", seconds,
              arrivals.size(), rate);
  bench::Summary ticksSummary = bench::Summarize(jitter);
  bench::Summary bareSummary = bench::Summarize(bare);
  std::printf("  tick jitter: median %.3f ms, p99 %.3f ms, max %.3f ms (goal: p99 < 5 ms)\n", ticksSummary.median,
              ticksSummary.p99, ticksSummary.max);
  std::printf("  this machine's bare sleep loop at the same period: median %.3f ms, p99 %.3f ms, max %.3f ms\n",
              bareSummary.median, bareSummary.p99, bareSummary.max);
  return 0;
}

// Times each LogExchange call in microseconds, with the clock held on one instant so every entry
// falls in the same day, then compares the mean of the first 100 calls with the mean of the last
// 100; both ranges assume `count` is at least 100.
int ExchangeLog(int count) {
  std::string pattern = "/tmp/rd-dorvik-log-XXXXXX";
  std::string root = mkdtemp(pattern.data());
  dorvik::Logs logs(root);
  // The time source returns the same moment on every call.
  logs.SetTimeSource([] { return dorvik::LocalTime{2026, 12, 12, 12, 0, 0, 0}; });  // one day
  std::vector<std::string> request{"DC   012", std::string(60, 'x'), std::string(60, 'y'), std::string(60, 'z')};
  std::vector<double> cost;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    logs.LogExchange(request, "1");
    cost.push_back(Seconds(Clock::now() - start) * 1e6);
  }
  // The mean over the half-open index range [from, to).
  auto average = [&](size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += cost[i];
    return sum / static_cast<double>(to - from);
  };
  size_t n = cost.size();
  std::printf("LogExchange of a 4-line request, %d requests in one day:\n", count);
  // The labels n-99 to n are the 1-based numbers of the samples at indices n-100 to n-1.
  std::printf("  requests 1-100: %.1f us each; %zu-%zu: %.1f us each (goal: flat)\n", average(0, 100), n - 99, n,
              average(n - 100, n));
  std::filesystem::remove_all(root);
  return 0;
}

// Notes only whether the download reached StartRollCall; the flag is atomic so it can be set from
// another thread and read once the download returns.
class RollCallSignal final : public dorvik::IDownloadProgress {
 public:
  void ShowProgress(const std::string&) override {}
  void StartRollCall() override { started = true; }
  std::atomic<bool> started{false};
};

// Writes `rows` dish rows, lets CheckTables build the plan for the chosen table, writes the join
// file, then times one doDownload over a pty against the sum of the pauses the constants
// prescribe.
int Download(int rows) {
  std::string pattern = "/tmp/rd-dorvik-bench-XXXXXX";
  std::string root = mkdtemp(pattern.data());
  std::vector<std::string> dishes;
  for (int i = 0; i < rows; ++i) {
    char row[160];
    // The field widths are 9 + 29 + 9 + 45 + 30 = 122 characters, which the next line keeps; the
    // 160-byte buffer holds those and the terminating NUL.
    std::snprintf(row, sizeof row, "%09d%-29s%09d%-45s%-30s", i + 1, "DISH", 100 + i, "REMARK", "UNIT");
    dishes.emplace_back(row, 122);
  }
  platform::WriteLines(root, "菜品表.txt", dishes);
  // Value-initialised, so every table is unchosen except index 7.
  dorvik::TableChoice chosen{};
  chosen[7] = true;
  dorvik::CheckResult plan = dorvik::CheckTables(root, chosen);
  // The && stops WriteJoinFile from being reached when CheckTables gave no plan.
  if (!plan.plan || !dorvik::WriteJoinFile(root, plan.plan->joinLines)) {
    std::printf("could not prepare the join file: %s\n", plan.message.c_str());
    return 1;
  }
  // The protocol's pauses: the announcements, the gap, 150 ms between the
  // packets of a record and after each record, and the wait before the roll
  // call.
  double mandated = dorvik::kAnnouncements * dorvik::kAnnouncementGapMs + dorvik::kAfterStartMs + dorvik::kBeforeRollCallMs;
  for (const auto& line : plan.plan->joinLines) {
    // RecordFrames is called only for the number of frames a record takes; each frame adds one
    // record gap, so a record of 3 frames adds 3 × kRecordGapMs.
    mandated += static_cast<double>(dorvik::RecordFrames(0, 1, dorvik::FormatRecord(line)).size()) * dorvik::kRecordGapMs;
  }

  tools::PtyLine pty(root + "/COM1");
  setenv("COMPORT_DIR", root.c_str(), 1);
  platform::SerialOpenError error;
  std::string detail;
  dorvik::SerialStationLine line("Com1", platform::SerialLine::Open("Com1", error, detail));
  platform::SteadyClock& clock = platform::SystemClock();
  dorvik::StationState state;
  dorvik::TMyThread sendThread(clock);
  dorvik::FrameSender sender(line, clock, state, sendThread);
  RollCallSignal progress;
  dorvik::DownloadJobs jobs(clock, sender, state, sendThread, root, progress);
  jobs.SetTables({"CPB "});
  std::atomic<bool> stop{false};
  std::atomic<long> bytes{0};
  // Reads and counts every byte the sender writes, keeping the pty's buffer from filling while the
  // download runs.
  std::thread station([&] {
    char buffer[4096];
    while (!stop) {
      pollfd in{pty.MasterFd(), POLLIN, 0};
      if (poll(&in, 1, 50) <= 0) continue;
      ssize_t n = read(pty.MasterFd(), buffer, sizeof buffer);
      if (n > 0) bytes += n;
    }
  });
  auto start = Clock::now();
  // doDownload runs on this thread and returns when the download is done, so the elapsed time
  // spans the whole run up to the roll call.
  jobs.doDownload(0);
  double measured = Seconds(Clock::now() - start) * 1000.0;
  stop = true;
  station.join();
  std::filesystem::remove_all(root);
  std::printf("download of %d dish rows (%zu records) over a pty, announcements to the roll call:\n", rows,
              plan.plan->joinLines.size());
  std::printf("  measured %.0f ms, mandated pauses %.0f ms, ratio %.3f (goal: <= 1.05); %ld bytes on the line; roll call %s\n",
              measured, mandated, measured / mandated, bytes.load(), progress.started ? "started" : "NOT started");
  return 0;
}

// The request file as Dorvik writes it for every request, both ways, in
// turns so that both see the same disk: a rename over the previous file
// (which ext4 writes to disk first) against removing it before the rename.
int Handover(int count, const std::string& where) {
  // mkdtemp replaces the XXXXXX in the buffer itself, so `pattern` becomes the folder's path on
  // success.
  std::string pattern = where + "/rd-dorvik-handover-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::printf("cannot make a folder in %s\n", where.c_str());
    return 1;
  }
  std::string root = pattern;
  std::vector<std::string> request{"DC   012", std::string(60, 'x'), std::string(60, 'y')};
  std::vector<double> renamedOver, handedOver;
  bool ok = true;
  // The two ways are timed in turn within each round so both meet the same disk state; the loop
  // stops at the first failed write.
  for (int i = 0; i < count && ok; ++i) {
    // The first byte of the second line cycles through a to z, so each write's content differs
    // from the one before.
    request[1][0] = static_cast<char>('a' + i % 26);
    auto start = Clock::now();
    ok = platform::ReplaceLines(root + "/over", "T1.txt", request);
    renamedOver.push_back(Seconds(Clock::now() - start) * 1e6);
    start = Clock::now();
    // The && skips the hand-over when the replace has already failed; that round's time is still
    // recorded, but nothing is printed after a failure.
    ok = ok && platform::HandOverLines(root + "/handed", "T1.txt", request);
    handedOver.push_back(Seconds(Clock::now() - start) * 1e6);
  }
  std::filesystem::remove_all(root);
  if (!ok) {
    std::printf("a request file could not be written\n");
    return 1;
  }
  bench::Summary over = bench::Summarize(renamedOver), handed = bench::Summarize(handedOver);
  std::printf("request file of 3 lines written %d times in %s:\n", count, where.c_str());
  std::printf("  renamed over the last one:     median %.1f us, p90 %.1f us, p99 %.1f us\n", over.median, over.p90,
              over.p99);
  std::printf("  last one removed, then renamed: median %.1f us, p90 %.1f us, p99 %.1f us\n", handed.median, handed.p90,
              handed.p99);
  return 0;
}

}  // namespace

// Picks the benchmark by its first argument, with defaults of 500 MB, 30 s, 10000 requests, 200
// rows and 2000 writes in /tmp; anything else prints the usage and returns 2.
int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "receive") return Receive(argc > 2 ? std::atof(argv[2]) : 500);
  if (what == "cadence") return Cadence(argc > 2 ? std::atof(argv[2]) : 30);
  if (what == "exchange-log") return ExchangeLog(argc > 2 ? std::atoi(argv[2]) : 10000);
  if (what == "download") return Download(argc > 2 ? std::atoi(argv[2]) : 200);
  if (what == "handover") return Handover(argc > 2 ? std::atoi(argv[2]) : 2000, argc > 3 ? argv[3] : "/tmp");
  std::fprintf(stderr,
               "usage: dorvik_bench receive [MB] | cadence [seconds] | exchange-log [count] | download [rows] | "
               "handover [count] [folder]\n");
  return 2;
}
