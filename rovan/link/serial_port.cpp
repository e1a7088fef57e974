#include "rovan/link/serial_port.h"

#include <cerrno>

namespace rovan {

namespace {
class SystemSerialPort final : public ISerialPort {
 public:
  explicit SystemSerialPort(platform::SerialLine line) : line_(std::move(line)) {}
  int QueuedBytes() override { return line_.QueuedBytes(); }
  std::optional<uint8_t> ReadByte() override { return line_.ReadByte(); }
  bool Write(std::string_view bytes) override {
    return line_.Write(bytes) >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
  }
  void PurgeInput() override { line_.PurgeInput(); }
  void PurgeBoth() override { line_.PurgeBoth(); }
  int Fd() const override { return line_.Fd(); }

 private:
  platform::SerialLine line_;
};
}  // namespace

OpenedPort SystemPortOpener::Open(const std::string& portName) {
  OpenedPort opened;
  platform::SerialLine line = platform::SerialLine::Open(portName, opened.error, opened.detail);
  if (line.IsOpen()) opened.port = std::make_unique<SystemSerialPort>(std::move(line));
  return opened;
}

}  // namespace rovan
