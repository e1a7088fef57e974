#pragma once
// A serial line opened by its system port name ("Com1"), raw 19200 8N1.
// Methods report errors through their results and never throw.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/line_latency.h"

namespace platform {

// "Com3" -> "$COMPORT_DIR/COM3" when COMPORT_DIR is set, else "/dev/ttyS2".
// Empty when the name carries no port number and no COMPORT_DIR is set.
std::string DevicePathForPort(std::string_view portName);

enum class SerialOpenError { None, CannotOpen, CannotConfigure };

class SerialLine {
 public:
  // Opens and configures the line, asking for low latency; on failure
  // returns an empty line and sets `error` (and `detail` to the system's
  // reason). `sysfsRoot` is where the adapter's latency timer is looked for.
  static SerialLine Open(std::string_view portName, SerialOpenError& error, std::string& detail,
                         const std::string& sysfsRoot = kSysfsRoot);

  SerialLine() = default;
  ~SerialLine();
  SerialLine(SerialLine&& other) noexcept;
  SerialLine& operator=(SerialLine&& other) noexcept;
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // What the line got when it asked for low latency as it opened.
  const LineLatency& Latency() const { return latency_; }

  // Bytes waiting in the driver's input queue; -1 on error.
  int QueuedBytes() const;
  // One byte, if one is queued; nullopt when none is, or on error (errno kept).
  std::optional<uint8_t> ReadByte();
  // Reads up to `max` queued bytes without waiting: the count, 0 when none
  // is queued (errno EAGAIN), -1 on error or when the device hung up (errno
  // EIO then).
  int ReadSome(char* buffer, int max);
  // Writes what the line takes without waiting: the count taken, which is
  // short of the whole (0 even) while its output is held or its queue is
  // full; -1 on error.
  int Write(std::string_view bytes);
  // Bytes written but not yet sent by the driver; -1 on error.
  int PendingOutput() const;
  void PurgeInput();
  void PurgeOutput();
  void PurgeBoth();
  void Close();

 private:
  explicit SerialLine(int fd) : fd_(fd) {}
  int fd_ = -1;
  LineLatency latency_;
};

// Sets a descriptor raw, 19200 8N1, no flow control. False on failure.
bool ConfigureRaw19200(int fd);

}  // namespace platform
