/*
 * Models the adapter's receive path as a free-running timer. Receive queues bytes and sends whole
 * packets at once, Deliver hands out what the expiries have released by a given time, and
 * NextRelease tells a caller when to come back.
 */
#include "tools/common/usb_serial_adapter.h"

#include <charconv>
#include <stdexcept>
#include <utility>

namespace tools {

UsbSerialAdapter::UsbSerialAdapter(std::chrono::milliseconds latency, Time start)
    : period_(latency), expiry_(start + latency) {
  if (latency.count() < kMinLatencyMs || latency.count() > kMaxLatencyMs) {
    throw std::invalid_argument("an adapter's latency timer takes 1 to 255 ms, not " +
                                std::to_string(latency.count()));
  }
}

void UsbSerialAdapter::RunTimer(Time now) {
  if (expiry_ > now) return;
  // Everything held came after the previous expiry, so the first one due
  // sends it; the later ones found nothing but status to send.
  delivered_ += held_;
  held_.clear();
  // Moves the expiry to the first tick after now. With a 16 ms period, an expiry at 16 and now at
  // 50, it adds (34/16 + 1) × 16 = 48, which gives 64.
  expiry_ += ((now - expiry_) / period_ + 1) * period_;
}

void UsbSerialAdapter::Receive(std::string_view bytes, Time now) {
  // Expiries before now run first, so bytes held earlier leave at their own expiry and are not
  // merged with these.
  RunTimer(now);
  held_ += bytes;
  while (held_.size() >= kPacketPayload) {
    delivered_.append(held_, 0, kPacketPayload);
    held_.erase(0, kPacketPayload);
    expiry_ = now + period_;  // sending a packet restarts the timer
  }
}

std::string UsbSerialAdapter::Deliver(Time now) {
  RunTimer(now);
  return std::exchange(delivered_, {});
}

UsbSerialAdapter::Time UsbSerialAdapter::NextRelease() const { return held_.empty() ? Time::max() : expiry_; }

int ParseAdapterLatencyMs(const std::string& text) {
  int ms = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      ms < UsbSerialAdapter::kMinLatencyMs || ms > UsbSerialAdapter::kMaxLatencyMs) {
    throw std::invalid_argument("--adapter-latency takes a whole number of 1 to 255 ms, not \"" + text + "\"");
  }
  return ms;
}

}  // namespace tools
