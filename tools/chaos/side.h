#pragma once
// One program's side of a chaos run: its restaurant folder, simulators and
// host; it starts the program, plays episode after episode, drains, closes,
// judges the session and starts the program again, until the time is up.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/chaos/chaos_host.h"
#include "tools/chaos/hardware.h"
#include "tools/chaos/history.h"
#include "tools/chaos/oracle.h"
#include "tools/chaos/program_process.h"
#include "tools/chaos/scenario.h"

namespace chaos {

struct SideOptions {
  Program program = Program::Rovan;
  std::string binary;
  std::string root;         // a private folder for this side
  std::string faultLibrary; // empty: no disk faults
  Classes classes;
  double seconds = 60;      // this side's share of the run
  uint64_t seed = 0;         // this side's own stream, drawn from the run's seed
  uint64_t runSeed = 0;      // the seed given on the command line, for reports
  bool verbose = false;
};

struct SideTotals {
  int sessions = 0, scenarios = 0, requests = 0, answers = 0, faults = 0, violations = 0;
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
  bool StartProgram();
  // Runs one episode; false when the session ended inside it.
  bool RunEpisode(const Episode& episode, int number);
  void Act(const Action& action);
  void Tick();
  void Drain();
  bool AwaitingHandOver() const;
  void Close(const std::string& how);
  void Judge();
  void Excuse(int terminal, double from, double until, const std::string& why);
  void SetFaults(const std::string& rules);
  std::string Txt() const { return options_.root + "/home/TXT"; }
  std::string Output() const;

  SideOptions options_;
  History& history_;
  std::function<double()> now_;
  Rng rng_;
  Rng planRng_;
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
  bool ended_ = false;     // the program ended or was closed inside an episode
  std::string closeNow_;   // a close drawn by the episode
};

}  // namespace chaos
