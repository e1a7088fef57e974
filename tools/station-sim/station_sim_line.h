#pragma once
// Runs a StationSimulator on a pseudo-terminal in its own thread.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tools/common/pty_line.h"
#include "tools/station-sim/station_sim.h"

namespace tools {

class StationSimLine {
 public:
  StationSimLine(const std::string& comportDir, const std::string& portName, int stationNumber = 1);
  ~StationSimLine();

  void With(const std::function<void(StationSimulator&)>& edit);
  bool WaitFor(const std::function<bool(StationSimulator&)>& done, int timeoutMs);
  // Writes the station's own bytes (time query, station lost, ...).
  void Send(const std::string& bytes);
  void Start();
  void Stop();
  const PtyLine& Pty() const { return pty_; }

 private:
  void Run();
  PtyLine pty_;
  StationSimulator sim_;
  std::mutex lock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tools
