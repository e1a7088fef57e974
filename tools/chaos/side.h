#pragma once
// One program's side of a chaos run: its restaurant folder, simulators and
// host; it starts the program, plays episode after episode, drains, closes,
// judges the session and starts the program again, until the time is up.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/chaos/central_host.h"
#include "tools/chaos/chaos_host.h"
#include "tools/chaos/hardware.h"
#include "tools/chaos/history.h"
#include "tools/chaos/mqtt_site.h"
#include "tools/chaos/oracle.h"
#include "tools/chaos/program_process.h"
#include "tools/chaos/scenario.h"

namespace chaos {

struct SideOptions {
  Program program = Program::Rovan;
  std::string binary;
  std::string root;         // a private folder for this side
  std::string faultLibrary; // empty: no disk faults
  std::string gateway;      // the MQTT gateway's program (class mqtt)
  Classes classes;
  double seconds = 60;      // this side's share of the run
  uint64_t seed = 0;         // this side's own stream, drawn from the run's seed
  uint64_t runSeed = 0;      // the seed given on the command line, for reports
  bool verbose = false;
};

struct SideTotals {
  int sessions = 0, scenarios = 0, requests = 0, answers = 0, faults = 0, violations = 0;
  int behindGateway = 0;  // sessions behind the MQTT gateway
};

class Side {
 public:
  Side(SideOptions options, History& history, std::function<double()> now);
  ~Side();
  void Run();
  const SideTotals& Totals() const { return totals_; }
  std::string Name() const { return ProgramName(options_.program); }

 private:
  void Prepare();
  void PlaceAdapters();
  int DrawAdapterLatency();
  bool StartProgram();
  // Runs one episode; false when the session ended inside it.
  bool RunEpisode(const Episode& episode, int number);
  void Act(const Action& action);
  void Tick();
  void Drain();
  bool AwaitingHandOver() const;
  void Close(const std::string& how);
  std::optional<std::string> WaitEndWatching(double seconds);
  void Judge();
  void Excuse(int terminal, double from, double until, const std::string& why);
  // A held line: first the count before (once what was on its way has
  // arrived), at its end the count after; then released.
  struct Hold {
    int line = 0;
    double measureAt = 0, until = 0;
    double counted = -1;
    uint64_t carried = 0;
    int64_t fromMicros = 0;  // wall clock, for the capture
  };
  struct HeldWindow {
    std::string line;
    int64_t fromMicros = 0, toMicros = 0;
    uint64_t carried = 0;
  };
  void StepHolds(bool releaseAll);
  std::optional<double> CountedSent(int line);
  void CheckCaptures();
  std::string CaptureFolder() const { return Cat(options_.root, "/captures/", session_, "/"); }
  bool StartDisplay();
  void StopDisplay();
  void ListenWatchdog();
  void StopBackgroundClients();
  void SetFaults(const std::string& rules);
  std::string Txt() const { return options_.root + "/home/TXT"; }
  // A session behind the MQTT gateway: its broker, gateway and central host.
  void StartMqtt();
  void StepMqtt();
  void RestoreMqtt();
  void EndMqtt();
  std::string MqttFolder() const { return Cat(options_.root, "/mqtt/", session_); }
  // A rovan terminal's request still without its answer or busy text.
  bool AwaitingOutcome() const;
  Classes SessionClasses() const;
  std::string Output() const;

  SideOptions options_;
  History& history_;
  std::function<double()> now_;
  Rng rng_;
  Rng planRng_;
  Rng adapterRng_{Rng(options_.seed).Fork(3)};
  bool adapters_ = false;
  std::unique_ptr<Hardware> hardware_;
  std::unique_ptr<ChaosHost> host_;
  std::unique_ptr<ProgramProcess> process_;
  Recorder recorder_;
  SideTotals totals_;
  int session_ = 0;
  int nextToken_;
  int msgPort_ = 0;
  std::string step_;
  std::string plan_;  // the current episode, for a violation report
  double nextResources_ = 0;
  double faultsOffAt_ = -1;
  double resumeUntimedUntil_ = 0;  // a download or disk faults hold the link by the rules
  std::vector<std::pair<double, int>> switchOn_;  // when a terminal comes back on
  std::vector<std::thread> clients_;
  std::vector<std::thread> background_;   // clients that keep at it until the program has ended
  std::atomic<bool> stopBackground_{false};
  int metricsPort_ = 0;
  std::vector<Hold> holds_;
  std::vector<HeldWindow> heldWindows_;    // this session's, checked against its capture
  bool captures_ = false;
  bool watchdog_ = false;
  // The watchdog's interval: the shipped units give 60 s, well beyond the
  // longest wait the rules allow (an answer from the host, 20 s). A session
  // on a display, where the warning waits, runs a short one with a prompt
  // host and no unread files, so that three intervals fit in a session.
  static constexpr double kWatchdogSeconds = 25;
  static constexpr double kDisplayWatchdogSeconds = 5;
  std::atomic<double> watchdogSeconds_{kWatchdogSeconds};
  int notifyFd_ = -1;
  std::thread notifyThread_;
  std::atomic<bool> stopNotify_{false};
  std::atomic<int> liveSession_{0};
  std::unique_ptr<ProgramProcess> xvfb_;  // a display of our own, when Xvfb is there
  std::string display_;
  bool displaySession_ = false;
  bool layoutDisplay_ = false;  // drawn as a display session (with or without Xvfb)
  double closeAt_ = -1;    // a warning waits for the operator: the session closes then
  double postedCloseAt_ = -1;  // the close the host posted while the program waited for a read
  bool ended_ = false;     // the program ended or was closed inside an episode
  std::string closeNow_;   // a close drawn by the episode
  bool mqtt_ = false;         // the class is on: some sessions run behind the gateway
  bool mqttSession_ = false;  // this one does
  std::unique_ptr<MqttSite> site_;
  std::unique_ptr<CentralHost> central_;
  double brokerBackAt_ = -1, gatewayBackAt_ = -1;  // when a stopped broker or killed gateway starts again
  double lastMqttStart_ = 0;  // the last start of the broker or the gateway
};

}  // namespace chaos
