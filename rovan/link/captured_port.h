#pragma once
// Line capture for Rovan: every line the pool opens is wrapped so that what
// the link writes and reads also goes to the capture, whenever one runs
// (started by ROVAN_CAPTURE or by the operator on the monitoring page).
#include <functional>
#include <memory>
#include <string>

#include "platform/capture/capture_switch.h"
#include "rovan/link/serial_port.h"

namespace rovan {

// The link reads a byte at a time; the bytes read one after the other while
// input was queued form one chunk, recorded when the queue runs dry or the
// link writes, with the time its first byte was read. Nothing is gathered
// while no capture runs.
class CapturedSerialPort final : public ISerialPort {
 public:
  CapturedSerialPort(std::unique_ptr<ISerialPort> inner, std::shared_ptr<platform::capture::SwitchedTap> tap)
      : inner_(std::move(inner)), tap_(std::move(tap)) {
    pending_.reserve(256);
  }
  ~CapturedSerialPort() override { FlushReceived(); }
  int QueuedBytes() override;
  std::optional<uint8_t> ReadByte() override;
  // Records what the line took, no more.
  int Write(std::string_view bytes) override;
  void PurgeInput() override;
  void PurgeBoth() override;
  int Fd() const override { return inner_->Fd(); }
  int Buffered() const override { return inner_->Buffered(); }

 private:
  void FlushReceived();
  std::unique_ptr<ISerialPort> inner_;
  std::shared_ptr<platform::capture::SwitchedTap> tap_;
  std::string pending_;
  int64_t pendingSince_ = 0;
};

class CapturingPortOpener final : public IPortOpener {
 public:
  CapturingPortOpener(std::shared_ptr<IPortOpener> inner, std::shared_ptr<platform::capture::CaptureSwitch> capture)
      : inner_(std::move(inner)), capture_(std::move(capture)) {}
  OpenedPort Open(const std::string& portName) override;

 private:
  std::shared_ptr<IPortOpener> inner_;
  std::shared_ptr<platform::capture::CaptureSwitch> capture_;
};

// Starts `capture` when ROVAN_CAPTURE is set; a capture that cannot start is
// told to `report` and the lines run uncaptured.
void StartCaptureFromEnvironment(platform::capture::CaptureSwitch& capture,
                                 const std::function<void(const std::string&)>& report);

}  // namespace rovan
