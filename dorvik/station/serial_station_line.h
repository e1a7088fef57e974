#pragma once
// The station's real serial line, and the reader that carries its input
// into the receive ring (in place of the serial control's receive event).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "dorvik/station/input_ring.h"
#include "dorvik/station/station_line.h"
#include "platform/serial_line.h"
#include "platform/service/liveness.h"
#include "platform/wake_event.h"

namespace platform::capture {
class SwitchedTap;
}

namespace dorvik {

// The send thread writes while the reader may close the line (it is gone)
// or open it again: every use of the descriptor is under one lock.
class SerialStationLine final : public IStationLine {
 public:
  SerialStationLine(std::string portName, platform::SerialLine line)
      : portName_(std::move(portName)), line_(std::move(line)) {}
  bool IsOpen() const override;
  // Counts and captures what the line took; false unless it took it all.
  bool Write(std::string_view bytes) override;
  int PendingOutput() override;
  void DiscardOutput() override;
  const std::string& PortName() const { return portName_; }
  // Set before the reader starts; records while a capture runs
  // (DORVIK_CAPTURE, or the monitoring page's button).
  std::shared_ptr<platform::capture::SwitchedTap> tap;

  // The reader's side. The descriptor changes only through Close and
  // Reopen, which only the reader calls.
  int Fd() const;
  void Close();
  // Opens the same port name again; false (with the reason) when it does not.
  bool Reopen(std::string& detail);
  // What the open line got asking for low latency.
  platform::LineLatency Latency() const;
  // Where the line says, once per episode, that it takes no output (held
  // by flow control, or its queue full) and when it sends again.
  void ReportOutputTo(std::function<void(const std::string&)> report);

 private:
  void NoteOutput(bool whole, size_t taken, size_t size);

  std::string portName_;
  mutable std::mutex lock_;
  platform::SerialLine line_;
  std::function<void(const std::string&)> report_;  // under lock_
  bool outputHeld_ = false;
  std::chrono::steady_clock::time_point outputHeldSince_;
};

inline constexpr int kFirstReopenMs = 1000;
inline constexpr int kLongestReopenMs = 5000;

// Reads whatever has arrived and queues it as one ring entry. When the ring
// is full the reader stops reading (the bytes wait in the driver) until there
// is room again; it runs on its own thread, so the window never waits.
// When the device hangs up or fails, the reader closes it, says so once,
// and opens the same name again after 1 s, backing off to every 5 s.
class StationPortReader {
 public:
  StationPortReader(SerialStationLine& line, InputRing& ring, std::function<void(const std::string&)> trace)
      : line_(line), ring_(ring), trace_(std::move(trace)) {}
  ~StationPortReader() { Stop(); }
  void Start();
  void Stop();
  // Called with every chunk queued (the receive thread marks itself alive).
  std::function<void()> onQueued;
  // Called when the line is lost (`working` false, with the reason) and
  // when it works again; on the reader's thread.
  std::function<void(bool working, const std::string& reason)> onLineState;
  // Bumped once per pass of the reading loop (the service watchdog's proof
  // that the line is read).
  platform::service::ProgressStamp progress{"port reader"};

 private:
  void Run();
  void Lose(const std::string& reason);
  // Waits up to `ms` unless stopped; false once stopping.
  bool Rest(int ms);
  void TryReopen();
  // Logs what the line got asking for low latency when it first opens, and
  // again only when a reopened line gets otherwise; kept for the metrics.
  void SayLatency();
  SerialStationLine& line_;
  std::optional<platform::LineLatency> latencySaid_;
  bool lost_ = false;
  int reopenDelayMs_ = kFirstReopenMs;
  std::chrono::steady_clock::time_point lostSince_, reopenAt_;
  InputRing& ring_;
  std::function<void(const std::string&)> trace_;
  platform::WakeEvent stop_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace dorvik
