/*
 * Keeps the window thread's progress stamp moving with a QTimer, and at the same tick offers the
 * status text to the session, which drops it when unchanged.
 */
#include "platform/service/window_heartbeat.h"

#include <algorithm>

namespace platform::service {

namespace {
constexpr double kLongestTickMs = 1000;
}

WindowHeartbeat::WindowHeartbeat(ServiceSession& session, std::function<std::string()> status)
    : session_(session), status_(std::move(status)) {
  // Without a service manager the timer never starts, so Tick never runs.
  if (!session_.Active()) return;
  // Several ticks fit in the watchdog's interval, so one late tick is no
  // stall.
  double tick = session_.WatchdogMs() > 0 ? std::min(kLongestTickMs, session_.WatchdogMs() / 4) : kLongestTickMs;
  timer_.setInterval(std::max(1, static_cast<int>(tick)));
  connect(&timer_, &QTimer::timeout, this, [this] { Tick(); });
  stamp_.Bump();
  timer_.start();
}

void WindowHeartbeat::Ready() {
  if (session_.Active()) session_.Ready(status_ ? status_() : std::string());
}

void WindowHeartbeat::Tick() {
  stamp_.Bump();
  if (status_) session_.Status(status_());
}

}  // namespace platform::service
