// dorvik: the station manager. Started by the host program with its handle
// (or DEBUG) as the only argument; polls one second-generation base station.
#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "dorvik/service/service_status.h"
#include "dorvik/service/setup_check.h"
#include "dorvik/ui/dorvik_app.h"
#include "platform/base_folder.h"
#include "platform/exchange_files.h"
#include "platform/qt/chinese_translations.h"
#include "platform/qt/program_icon.h"
#include "platform/qt/quiet_messages.h"
#include "platform/service/journal.h"
#include "platform/service/service_session.h"
#include "platform/service/window_heartbeat.h"
#include "platform/termination_signal.h"

namespace {

bool Decimal(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return text.size() <= 18;
}

const char kUsage[] = R"(usage: dorvik <host handle> | DEBUG
Drives one second-generation base station for a restaurant's point-of-sale
back end (the host program), which starts it with its own handle.
  DEBUG       run without a host: notices come back to dorvik itself
  --help      this text
  --version   the version
  --check     check the set-up (folders, station and terminal files, line)
              without starting; exit code 0, or 1 with one line per problem
Files live in $DORVIK_HOME (else beside the program, or ~/.local/share/dorvik
for an installed one); see the host contract in the documentation.
)";

}  // namespace

int main(int argc, char** argv) {
  // Neither collides with a host handle (a number) or DEBUG.
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::cout << kUsage;
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::cout << "dorvik " << RD_VERSION << std::endl;
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--check") return dorvik::RunSetupCheck(platform::BaseFolder("DORVIK_HOME", "dorvik"));
  platform::service::SetJournalIdentifier("dorvik");
  // Before any thread starts: the signal thread alone takes SIGTERM and SIGINT.
  platform::BlockTerminationSignals();
  platform::SilenceHarmlessQtNotices();
  QApplication application(argc, argv);
  if (QString error; !platform::InstallChineseTranslations(error)) std::cerr << "dorvik: " << error.toStdString() << std::endl;
  QApplication::setApplicationName(QString::fromUtf8(dorvik::kDorvikTitle));
  QApplication::setWindowIcon(platform::ProgramIcon(platform::kDorvikColour));
  QGuiApplication::setDesktopFileName("dorvik");
  QApplication::setQuitOnLastWindowClosed(false);
  std::signal(SIGPIPE, SIG_IGN);
  std::string base = platform::BaseFolder("DORVIK_HOME", "dorvik");
  platform::EnsureFolder(platform::ExchangeFolder(base));

  if (argc < 2) {
    std::cerr << "dorvik: 没有参数" << std::endl;
    if (QGuiApplication::platformName() != "offscreen") {
      QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(dorvik::kDorvikTitle), QString::fromUtf8("没有参数"));
      box.exec();
    }
    return 2;
  }
  std::string argument = argv[1];
  std::optional<int64_t> hostWindow;
  if (argument != "DEBUG") {
    // A handle that is no number posts to nobody, as a window that is gone.
    hostWindow = Decimal(argument) ? std::atoll(argument.c_str()) : 0;
  }

  dorvik::DorvikApp app(hostWindow, base);
  try {
    app.Start();
  } catch (const dorvik::StartupFailure& failure) {
    return failure.exitCode;
  }
  // Under systemd: ready now that the line is open and the host knows us.
  platform::service::ServiceSession service("dorvik");
  dorvik::ServiceState state = dorvik::ReadServiceState(platform::ExchangeFolder(base));
  platform::service::WindowHeartbeat heartbeat(service, [&app, state]() mutable {
    state.lineUp = app.LineUp();
    state.waiting = app.RequestsWaiting();
    return dorvik::ServiceStatus(state);
  });
  heartbeat.Ready();
  QObject::connect(&application, &QCoreApplication::aboutToQuit, [&service] { service.Stopping(); });
  // A system shutdown ends Dorvik as closing its window does.
  platform::TerminationSignal termination;
  QSocketNotifier onSignal(termination.Fd(), QSocketNotifier::Read);
  QObject::connect(&onSignal, &QSocketNotifier::activated, [&app, &termination] {
    termination.Acknowledge();
    app.Dispatch({platform::kWmClose, 0, 0});
  });
  return QApplication::exec();
}
