#pragma once
// Runs a TerminalSimulator on a pseudo-terminal in its own thread.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tools/common/pty_line.h"
#include "tools/terminal-sim/terminal_sim.h"

namespace tools {

class SimLine {
 public:
  // Links `comportDir`/<PORT NAME> to a new pty.
  SimLine(const std::string& comportDir, const std::string& portName);
  ~SimLine();

  // Runs `edit` on the simulator while the line thread is held.
  void With(const std::function<void(TerminalSimulator&)>& edit);
  // Waits (real time) until `done` holds, checked under the lock.
  bool WaitFor(const std::function<bool(TerminalSimulator&)>& done, int timeoutMs);
  void Start();
  void Stop();
  const PtyLine& Pty() const { return pty_; }
  // Called by the line thread right after a frame from the link is complete
  // (before any reply): for latency measurements.
  std::function<void()> onBytes;

 private:
  void Run();

  PtyLine pty_;
  TerminalSimulator sim_;
  std::mutex lock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tools
