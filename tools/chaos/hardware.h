#pragma once
// The radio side of one program, played by the simulators on ptys inside
// the runner: first-generation lines for rovan, one second-generation
// station for dorvik. Sample() turns what their terminals sent and saw
// since the last call into history events.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/chaos/history.h"
#include "tools/chaos/scenario.h"

namespace chaos {

class Hardware {
 public:
  virtual ~Hardware() = default;
  virtual Layout GetLayout() const = 0;
  virtual std::vector<std::string> LineNames() const = 0;
  virtual std::vector<int> TerminalsOn(int line) const = 0;
  virtual void Start() = 0;
  virtual void Queue(const PlannedRequest& request) = 0;
  virtual void Burst(const std::vector<PlannedRequest>& requests) = 0;
  virtual void Garbage(const std::string& kind, uint64_t seed) = 0;
  virtual void LinkFault(int terminal, const std::string& kind, int which, double delaySeconds) = 0;
  virtual void SwitchOff(int terminal, bool off) = 0;
  virtual void Unplug(int line, double seconds) = 0;
  // The line's device side sits behind a USB-serial adapter whose latency
  // timer runs `ms` (0: none). Set before Start.
  virtual void SetAdapterLatency(int line, int ms) = 0;
  // The line's output held (or released): the program's writes do not leave.
  virtual bool HoldOutput(int line, bool hold) = 0;
  // Bytes the program wrote that the line carried, since the runner began.
  virtual uint64_t Carried(int line) = 0;
  // The station says it lost its settings (dorvik warns the operator).
  virtual void StationLost() {}
  // `judgeResume`: whether a line coming back now may be held to the resume limit.
  virtual void Sample(const Recorder& recorder, const std::function<bool()>& judgeResume) = 0;
  // Every line is in (dorvik ends at start-up when its line is missing).
  virtual bool AllPlugged() = 0;
  // No terminal has a request waiting to go out or half sent.
  virtual bool Quiet() = 0;
  // Forget what a program that was closed left half done.
  virtual void Reset() = 0;
};

std::unique_ptr<Hardware> MakeRovanLines(const std::string& comportDir);
std::unique_ptr<Hardware> MakeDorvikStation(const std::string& comportDir);

// What a first-generation terminal shows for the pieces of one answer: the
// 20-byte screen lines, blanks trimmed, joined by '|'.
std::string ScreenText(const std::string& joinedPieces);

}  // namespace chaos
