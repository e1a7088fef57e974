#pragma once
// Low latency on a line as it opens. A USB-serial adapter keeps the bytes it
// receives until its latency timer runs out (16 ms by default), and the link
// waits for a short reply from every terminal it polls: the driver is asked
// for low latency (ASYNC_LOW_LATENCY), and an adapter's latency timer in
// sysfs is brought to 1 ms where this account may write it. A device that
// has neither (a pty, a built-in port) opens all the same.
#include <string>

namespace platform {

inline constexpr const char* kSysfsRoot = "/sys";
inline constexpr int kLowLatencyTimerMs = 1;

struct LineLatency {
  // The driver took the low-latency flag (or had it already); else why not.
  bool lowLatency = false;
  std::string flagRefusal;
  // The adapter's latency timer in ms, before and after; -1 when the device
  // has none. `timerRefusal` says why it stays above 1 ms.
  int timerWasMs = -1;
  int timerMs = -1;
  std::string timerRefusal;

  // "low latency on; latency timer 1 ms (was 16 ms)", for a log line.
  std::string Describe() const;
  bool operator==(const LineLatency&) const = default;
};

// Asks an open line for low latency. Never fails the line.
LineLatency AskLowLatency(int fd, const std::string& sysfsRoot = kSysfsRoot);

// What the line offers, changing nothing (for a set-up check): whether the
// driver has the flag, the timer now, and whether this account could lower
// it. One line for a person.
std::string DescribeLowLatencyOffer(int fd, const std::string& sysfsRoot = kSysfsRoot);

// The sysfs file of the adapter's latency timer for an open line (through
// the device's numbers, so any name or link of it will do); empty when the
// descriptor is no character device.
std::string LatencyTimerPath(int fd, const std::string& sysfsRoot);

}  // namespace platform
