#pragma once
// The station's real serial line, and the reader that carries its input
// into the receive ring (in place of the serial control's receive event).
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "dorvik/station/input_ring.h"
#include "dorvik/station/station_line.h"
#include "platform/serial_line.h"
#include "platform/wake_event.h"

namespace dorvik {

class SerialStationLine final : public IStationLine {
 public:
  explicit SerialStationLine(platform::SerialLine line) : line_(std::move(line)) {}
  bool IsOpen() const override { return line_.IsOpen(); }
  bool Write(std::string_view bytes) override { return line_.Write(bytes) == static_cast<int>(bytes.size()); }
  int PendingOutput() override { return line_.PendingOutput(); }
  void DiscardOutput() override { line_.PurgeOutput(); }
  int Fd() const { return line_.Fd(); }
  platform::SerialLine& Line() { return line_; }

 private:
  platform::SerialLine line_;
};

// Reads whatever has arrived and queues it as one ring entry. When the ring
// is full the reader stops reading (the bytes wait in the driver) until there
// is room again; it runs on its own thread, so the window never waits.
class StationPortReader {
 public:
  StationPortReader(int fd, InputRing& ring, std::function<void(const std::string&)> trace)
      : fd_(fd), ring_(ring), trace_(std::move(trace)) {}
  ~StationPortReader() { Stop(); }
  void Start();
  void Stop();
  // Called with every chunk queued (the receive thread marks itself alive).
  std::function<void()> onQueued;

 private:
  void Run();
  int fd_;
  InputRing& ring_;
  std::function<void(const std::string&)> trace_;
  platform::WakeEvent stop_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace dorvik
