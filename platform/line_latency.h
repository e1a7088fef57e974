#pragma once
// Low latency on a line as it opens. A USB-serial adapter keeps the bytes it
// receives until its latency timer runs out (16 ms by default), and the link
// waits for a short reply from every terminal it polls: the driver is asked
// for low latency (ASYNC_LOW_LATENCY), and an adapter's latency timer in
// sysfs is brought to 1 ms where this account may write it. A device that
// has neither (a pty, a built-in port) opens all the same.
#include <linux/serial.h>

#include <chrono>
#include <functional>
#include <string>

namespace platform {

inline constexpr const char* kSysfsRoot = "/sys";
inline constexpr int kLowLatencyTimerMs = 1;
// Both steps are USB control transfers on an adapter, which a wedged one
// holds for seconds: the line opens without waiting longer than this.
inline constexpr std::chrono::milliseconds kLowLatencyAskLimit{250};

// How a driver's serial settings are read and written: 0, or -1 with errno
// set. The system's calls are the ioctls; tests play drivers with others.
struct SerialSettingsCalls {
  std::function<int(int fd, serial_struct& settings)> get;
  std::function<int(int fd, const serial_struct& settings)> set;
};
SerialSettingsCalls SystemSerialSettings();

struct LineLatency {
  // The driver took the low-latency flag (or had it already); else why not.
  // `hasSettings`: the driver has serial settings at all (a pty has none).
  bool lowLatency = false;
  bool hasSettings = false;
  std::string flagRefusal;
  // The adapter's latency timer in ms, before and after; -1 when the device
  // has none, or when it cannot be read (`timerUnreadable` says why).
  // `timerRefusal` says why it stays above 1 ms.
  int timerWasMs = -1;
  int timerMs = -1;
  std::string timerRefusal;
  std::string timerUnreadable;

  // "low latency on; latency timer 1 ms (was 16 ms)", for a log line.
  std::string Describe() const;
  bool operator==(const LineLatency&) const = default;
};

// Asks an open line for low latency, waiting at most `limit` for the device
// (what it has not answered by then is said so). Never fails the line.
LineLatency AskLowLatency(int fd, const std::string& sysfsRoot = kSysfsRoot,
                          std::chrono::milliseconds limit = kLowLatencyAskLimit,
                          const SerialSettingsCalls& calls = SystemSerialSettings());

// What the line offers, for a set-up check: the flag is asked for and the
// driver's settings put back as they were; the timer is read, and whether
// this account could lower it is told without writing it. One line for a
// person.
std::string DescribeLowLatencyOffer(int fd, const std::string& sysfsRoot = kSysfsRoot,
                                    const SerialSettingsCalls& calls = SystemSerialSettings());

// The sysfs file of the adapter's latency timer for an open line (through
// the device's numbers, so any name or link of it will do); empty when the
// descriptor is no character device.
std::string LatencyTimerPath(int fd, const std::string& sysfsRoot);

}  // namespace platform
