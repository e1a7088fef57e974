#pragma once
// The receive side of a common USB-serial adapter: its chip does not hand
// the bytes a device sends to the computer at once, but keeps them until its
// latency timer runs out or a USB packet's worth is waiting. Plain logic with
// the time passed in, so it runs in virtual time as well as on a line.
//
// The timer is modelled as running freely from the moment the adapter starts:
// the chip restarts it whenever it sends a packet, and with nothing waiting it
// still sends a status packet at every expiry, so an idle adapter keeps its
// phase and a reply that comes at a random moment waits between 0 and one
// period. Only a full packet, sent at once, moves the phase.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tools {

class UsbSerialAdapter {
 public:
  using Time = std::chrono::steady_clock::time_point;
  // A 64-byte USB packet less the chip's 2 status bytes.
  static constexpr size_t kPacketPayload = 62;
  // The chip's latency timer takes 1 to 255 ms.
  static constexpr int kMinLatencyMs = 1;
  static constexpr int kMaxLatencyMs = 255;

  UsbSerialAdapter(std::chrono::milliseconds latency, Time start);

  // Bytes the device sent reach the chip at `now`.
  void Receive(std::string_view bytes, Time now);
  // What the chip has handed the computer by `now`, in order, each byte once.
  std::string Deliver(Time now);
  // When the bytes held now go to the computer; Time::max() when none are.
  Time NextRelease() const;
  size_t Held() const { return held_.size(); }

 private:
  // Runs the timer's expiries up to `now`: each sends what is held.
  void RunTimer(Time now);

  std::chrono::steady_clock::duration period_;
  Time expiry_;
  std::string held_;       // always less than a packet's worth
  std::string delivered_;  // sent to the computer, not yet taken
};

// "16" -> 16. Throws std::invalid_argument, saying what is allowed, for
// anything but a whole number of milliseconds the chip's timer takes.
int ParseAdapterLatencyMs(const std::string& text);

}  // namespace tools
