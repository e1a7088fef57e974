/*
 * Wraps a serial port so that what the link writes and reads is also recorded in a capture tap,
 * and wraps every port the opener returns. Bytes read while the tap is active gather in pending_.
 * They are recorded as one chunk, stamped with the first byte's time, when the queue is found
 * empty, before a write or purge, or on destruction. Flushing before each write keeps received and
 * sent data in the order they crossed the line.
 */
#include "rovan/link/captured_port.h"

#include "platform/capture/link_types.h"

namespace rovan {

void CapturedSerialPort::FlushReceived() {
  if (pending_.empty()) return;
  tap_->Record(platform::capture::Direction::Received, pending_, pendingSince_);
  pending_.clear();
}

int CapturedSerialPort::QueuedBytes() {
  int queued = inner_->QueuedBytes();
  // A zero or negative queue count marks the end of an input burst, so the gathered chunk is
  // recorded then.
  if (queued <= 0) FlushReceived();
  return queued;
}

std::optional<uint8_t> CapturedSerialPort::ReadByte() {
  auto byte = inner_->ReadByte();
  if (byte && tap_->Active()) {
    // The timestamp is taken only for a chunk's first byte.
    if (pending_.empty()) pendingSince_ = platform::capture::LineTap::NowMicros();
    pending_.push_back(static_cast<char>(*byte));
  }
  return byte;
}

int CapturedSerialPort::Write(std::string_view bytes) {
  FlushReceived();
  int taken = inner_->Write(bytes);
  // Only the part the line accepted is recorded: 6 of 10 bytes taken records 6, and a result of
  // zero or less records nothing.
  if (taken > 0) tap_->Sent(bytes.substr(0, static_cast<size_t>(taken)));
  return taken;
}

void CapturedSerialPort::PurgeInput() {
  // Bytes already read are recorded before the purge discards the rest of the input.
  FlushReceived();
  inner_->PurgeInput();
}

void CapturedSerialPort::PurgeBoth() {
  FlushReceived();
  inner_->PurgeBoth();
}

OpenedPort CapturingPortOpener::Open(const std::string& portName) {
  OpenedPort opened = inner_->Open(portName);
  if (opened.port) {
    // A port that failed to open is returned unwrapped.
    auto tap = capture_->Tap(portName, platform::capture::kRovanLinkType,
                             "rovan line " + portName + ": first-generation radio frames");
    opened.port = std::make_unique<CapturedSerialPort>(std::move(opened.port), std::move(tap));
  }
  return opened;
}

void StartCaptureFromEnvironment(platform::capture::CaptureSwitch& capture,
                                 const std::function<void(const std::string&)>& report) {
  if (auto file = platform::capture::StartCaptureFromEnvironment(capture, "ROVAN", "rovan", report)) {
    report("capturing every line into " + *file);
  }
}

}  // namespace rovan
