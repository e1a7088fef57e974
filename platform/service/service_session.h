#pragma once
// What the service manager hears from a program that runs as a systemd
// service (Type=notify): READY=1 once it is up, STATUS= with a short state,
// WATCHDOG=1 pings while every watched thread makes progress, STOPPING=1 at
// close. Without NOTIFY_SOCKET it does nothing at all.
//
// The messages go out from a thread of its own: the window's thread only
// queues them, and never waits for the manager.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace platform::service {

class ServiceSession {
 public:
  // `program` names the program in its log lines.
  explicit ServiceSession(std::string program);
  ~ServiceSession();  // sends what is queued, then ends its thread
  ServiceSession(const ServiceSession&) = delete;
  ServiceSession& operator=(const ServiceSession&) = delete;

  // NOTIFY_SOCKET was set.
  bool Active() const { return active_; }
  // The manager's watchdog interval (WatchdogSec=); 0 without one. A thread
  // busy without progress for longer than this stops the pings.
  double WatchdogMs() const { return watchdogMs_; }

  void Ready(const std::string& status);
  // Sent when it differs from the last one sent.
  void Status(const std::string& status);
  // The program is closing: no more pings or judgements.
  void Stopping();

 private:
  void Queue(std::string message);
  void Run();
  void Watch(double nowMs);
  void Send(const std::string& message);

  std::string program_;
  bool active_ = false;
  double watchdogMs_ = 0;

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;  // under lock_
  std::string lastStatus_;         // under lock_
  bool stopping_ = false;          // under lock_
  bool ending_ = false;            // under lock_
  bool stalled_ = false;           // service thread only
  bool sendFailed_ = false;        // service thread only
  std::thread thread_;
};

}  // namespace platform::service
