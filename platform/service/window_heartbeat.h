#pragma once
// The window's thread as a watched thread: a timer on it bumps its stamp,
// so a window thread that hangs stops the watchdog pings like a stuck link
// thread does. The same tick hands the service manager the program's short
// state when it has changed. Nothing runs without a service manager.
#include <QObject>
#include <QTimer>
#include <functional>
#include <string>

#include "platform/service/liveness.h"
#include "platform/service/service_session.h"

namespace platform::service {

class WindowHeartbeat final : public QObject {
 public:
  // `status` runs on the window's thread at every tick.
  WindowHeartbeat(ServiceSession& session, std::function<std::string()> status);

  // The first state, with READY=1.
  void Ready();

 private:
  void Tick();

  ServiceSession& session_;
  std::function<std::string()> status_;
  ProgressStamp stamp_{"window thread"};
  QTimer timer_;
};

}  // namespace platform::service
