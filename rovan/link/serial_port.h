#pragma once
// The link's view of one serial line, so that the link runs on real lines,
// on pseudo-terminals and on in-memory fakes alike.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/serial_line.h"

namespace rovan {

class ISerialPort {
 public:
  virtual ~ISerialPort() = default;
  // Bytes queued for reading; -1 when the line reports an error.
  virtual int QueuedBytes() = 0;
  virtual std::optional<uint8_t> ReadByte() = 0;
  // Writes without waiting: the count of bytes the line took, short of the
  // whole while its output is held or its queue is full (no failure); -1
  // when the line failed.
  virtual int Write(std::string_view bytes) = 0;
  virtual void PurgeInput() = 0;
  virtual void PurgeBoth() = 0;
  // A descriptor that turns readable when bytes arrive; -1 when there is none.
  virtual int Fd() const { return -1; }
  // Bytes already taken from the line and not yet handed out: the descriptor
  // does not turn readable for these.
  virtual int Buffered() const { return 0; }
};

struct OpenedPort {
  std::unique_ptr<ISerialPort> port;
  platform::SerialOpenError error = platform::SerialOpenError::None;
  std::string detail;
  // What an opened line got asking for low latency (none from a fake).
  std::optional<platform::LineLatency> latency;
};

class IPortOpener {
 public:
  virtual ~IPortOpener() = default;
  virtual OpenedPort Open(const std::string& portName) = 0;
};

// Opens real lines through the platform layer.
class SystemPortOpener final : public IPortOpener {
 public:
  OpenedPort Open(const std::string& portName) override;
};

}  // namespace rovan
