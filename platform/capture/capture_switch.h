#pragma once
// Capture that an operator starts and stops while the lines run. Each line
// gets one SwitchedTap when it opens; the tap finds the switch's current
// session for every chunk, so a line opened long before the capture started
// is recorded as well, and a switched-off capture costs a line one atomic
// load per chunk.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/capture/capture_session.h"

namespace platform::capture {

class CaptureSwitch;

class SwitchedTap {
 public:
  SwitchedTap(std::shared_ptr<CaptureSwitch> owner, std::string lineName, uint16_t linkType, std::string description);
  // Whether a capture runs now; a line may skip gathering its chunks if not.
  bool Active() const;
  void Sent(std::string_view bytes) {
    if (Active()) Record(Direction::Sent, bytes, LineTap::NowMicros());
  }
  void Received(std::string_view bytes) {
    if (Active()) Record(Direction::Received, bytes, LineTap::NowMicros());
  }
  // Safe to call from any thread; nothing is recorded while capture is off.
  void Record(Direction direction, std::string_view bytes, int64_t unixMicros);

 private:
  std::shared_ptr<CaptureSwitch> owner_;
  std::string lineName_;
  uint16_t linkType_;
  std::string description_;
  std::atomic<std::shared_ptr<LineTap>> tap_;  // into the session last seen
};

class CaptureSwitch : public std::enable_shared_from_this<CaptureSwitch> {
 public:
  // `report` hears disk errors of the running capture (from its writer).
  explicit CaptureSwitch(std::function<void(const std::string&)> report) : report_(std::move(report)) {}
  ~CaptureSwitch();
  CaptureSwitch(const CaptureSwitch&) = delete;
  CaptureSwitch& operator=(const CaptureSwitch&) = delete;

  // Starts a capture into a new file; a running one is stopped first.
  // False with `error` when the file cannot be made. A disk that refuses
  // the capture later switches it off, as Stop does.
  bool Start(const CaptureSettings& settings, std::string& error);
  // Ends the running capture without waiting for the disk: the lines stop
  // recording at once, and what was queued is written out and the file
  // closed behind the caller's back. The file's path, or "" when none ran.
  std::string Stop();
  bool Active() const { return active_.load(std::memory_order_relaxed); }
  std::string CurrentFile() const;
  CaptureTotals Totals() const;

  std::shared_ptr<SwitchedTap> Tap(const std::string& lineName, uint16_t linkType, const std::string& description);

 private:
  friend class SwitchedTap;
  std::shared_ptr<CaptureSession> Session() const { return session_.load(); }

  std::function<void(const std::string&)> report_;
  std::mutex controlLock_;  // Start and Stop
  std::atomic<std::shared_ptr<CaptureSession>> session_;
  std::atomic<bool> active_{false};
  std::atomic<uint64_t> started_{0};  // counts starts: a stopped capture's disk error ends no later one
  std::vector<std::thread> closers_;  // each writes out one stopped capture
};

// The settings of a capture started by hand: a time-stamped file in
// <PREFIX>_CAPTURE's folder when that names a folder (the folder of the file
// it names otherwise), else in `defaultFolder`; sizes from the environment
// as for a capture started by it.
CaptureSettings CaptureSettingsForButton(const std::string& prefix, const std::string& program,
                                         const std::string& defaultFolder, std::string& error);

// Starts `capture` when <PREFIX>_CAPTURE is set: the first file's path. A
// capture that cannot start is told to `report` and the lines run
// uncaptured; nullopt then, and when capture is off.
std::optional<std::string> StartCaptureFromEnvironment(CaptureSwitch& capture, const std::string& prefix,
                                                       const std::string& program,
                                                       const std::function<void(const std::string&)>& report);

}  // namespace platform::capture
