#include "rovan/link/serial_port.h"

#include <cerrno>

namespace rovan {

namespace {
// The link takes a line's input a byte at a time; the line is read a chunk
// at a time (one system call for what has arrived, not two per byte).
class SystemSerialPort final : public ISerialPort {
 public:
  explicit SystemSerialPort(platform::SerialLine line) : line_(std::move(line)) {}
  int QueuedBytes() override { return Buffered() > 0 ? Buffered() : line_.QueuedBytes(); }
  std::optional<uint8_t> ReadByte() override {
    if (next_ == filled_) {
      int n = line_.ReadSome(buffer_, sizeof buffer_);
      if (n <= 0) return std::nullopt;  // errno says why (EAGAIN: nothing queued)
      next_ = 0;
      filled_ = n;
    }
    return static_cast<uint8_t>(buffer_[next_++]);
  }
  int Write(std::string_view bytes) override { return line_.Write(bytes); }
  void PurgeInput() override {
    next_ = filled_ = 0;
    line_.PurgeInput();
  }
  void PurgeBoth() override {
    next_ = filled_ = 0;
    line_.PurgeBoth();
  }
  int Fd() const override { return line_.Fd(); }
  int Buffered() const override { return filled_ - next_; }

 private:
  platform::SerialLine line_;
  char buffer_[256];
  int next_ = 0;
  int filled_ = 0;
};
}  // namespace

OpenedPort SystemPortOpener::Open(const std::string& portName) {
  OpenedPort opened;
  platform::SerialLine line = platform::SerialLine::Open(portName, opened.error, opened.detail);
  if (line.IsOpen()) {
    opened.latency = line.Latency();
    opened.port = std::make_unique<SystemSerialPort>(std::move(line));
  }
  return opened;
}

}  // namespace rovan
