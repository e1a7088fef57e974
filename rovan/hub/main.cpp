// rovan: the terminal hub. Started by the host program with its handle as the
// only argument; lives in the tray while the link thread polls the terminals.
#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QWidget>
#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <iostream>

#include "platform/base_folder.h"
#include "platform/host_messages.h"
#include "platform/qt/chinese_translations.h"
#include "platform/qt/program_icon.h"
#include "platform/qt/quiet_messages.h"
#include "platform/service/journal.h"
#include "platform/service/service_session.h"
#include "platform/service/window_heartbeat.h"
#include "platform/termination_signal.h"
#include "rovan/hub/app_errors.h"
#include "rovan/hub/main_window.h"
#include "rovan/hub/rovan_app.h"
#include "rovan/hub/settings_file.h"
#include "rovan/hub/single_instance.h"
#include "rovan/service/service_status.h"
#include "rovan/service/setup_check.h"

namespace {

rovan::RovanApp* g_app = nullptr;

// Every exception that reaches the event loop goes to the error handler and
// the program goes on.
class RovanApplication final : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (...) {
      ReportCurrentException();
    }
    return false;
  }
  static void ReportCurrentException() {
    if (g_app == nullptr) return;
    QWidget* active = QApplication::activeWindow();
    g_app->AppException(active != nullptr ? active->windowTitle() : QString(), active != nullptr);
  }
};

std::string ProgramPath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string("rovan") : path.string();
}

// An unsafe message folder ends Rovan before anything is placed in it.
int RefuseMessageFolder(int argc, char** argv, const std::string& error) {
  std::cerr << "rovan: " << error << std::endl;
  if (std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr) {
    QApplication application(argc, argv);
    if (QGuiApplication::platformName() != "offscreen" && QGuiApplication::platformName() != "minimal") {
      QString ignored;
      platform::InstallChineseTranslations(ignored);
      QMessageBox::critical(nullptr, QString::fromUtf8("错误"), QString::fromStdString(error));
    }
  }
  return 1;
}

const char kUsage[] = R"(usage: rovan <host handle>
Links first-generation base stations on several serial lines to a
restaurant's point-of-sale back end (the host program), which starts it with
its own handle.
  --help      this text
  --version   the version
  --check     check the set-up (folders, register, settings, lines) without
              starting; exit code 0, or 1 with one line per problem
Files live in $ROVAN_HOME (else beside the program, or ~/.local/share/rovan
for an installed one); see the host contract in the documentation.
)";

}  // namespace

int main(int argc, char** argv) {
  // Neither collides with a host handle, which is a number.
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::cout << kUsage;
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::cout << "rovan " << RD_VERSION << std::endl;
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--check") return rovan::RunSetupCheck(platform::BaseFolder("ROVAN_HOME", "rovan"));
  platform::service::SetJournalIdentifier("rovan");
  // Before any thread starts: the signal thread alone takes SIGTERM and SIGINT.
  platform::BlockTerminationSignals();
  platform::SilenceHarmlessQtNotices();
  std::string folderError;
  if (!platform::CheckMessageFolder(folderError)) return RefuseMessageFolder(argc, argv, folderError);
  rovan::SingleInstance instance(platform::HostMessageFolder() + "/" + rovan::kProgramTitle + ".lock");
  if (!instance.Acquired()) {
    platform::PostHostMessage(instance.RunningHandle(), {rovan::kMsgActivate, 0, 0});
    return 0;
  }
  if (argc < 2) return 0;
  int64_t hostWindow = 0;
  try {
    hostWindow = rovan::ToInteger(argv[1]);
  } catch (const std::exception& error) {
    std::cerr << "rovan: Runtime error: " << error.what() << std::endl;
    return 2;
  }

  RovanApplication application(argc, argv);
  if (QString error; !platform::InstallChineseTranslations(error)) std::cerr << "rovan: " << error.toStdString() << std::endl;
  QApplication::setApplicationName(QString::fromUtf8(rovan::kProgramTitle));
  QApplication::setWindowIcon(platform::ProgramIcon(platform::kRovanColour));
  QGuiApplication::setDesktopFileName("rovan");
  QApplication::setQuitOnLastWindowClosed(false);
  std::signal(SIGPIPE, SIG_IGN);

  rovan::RovanApp app(hostWindow, platform::BaseFolder("ROVAN_HOME", "rovan"), ProgramPath());
  g_app = &app;
  try {
    app.Start();
  } catch (...) {
    RovanApplication::ReportCurrentException();
    if (app.Link() != nullptr) {
      app.Link()->Terminate();
      app.WaitForLink(3000);
    }
    // With a display, the run-time error stays on screen until it is read.
    if (QGuiApplication::platformName() != "offscreen" && QGuiApplication::platformName() != "minimal") {
      QApplication::setQuitOnLastWindowClosed(true);
      QApplication::exec();
    }
    return 1;
  }
  // Under systemd: ready now that the lines are open and the host knows us.
  platform::service::ServiceSession service("rovan");
  platform::service::WindowHeartbeat heartbeat(service, [&app] { return rovan::ServiceStatus(app.Health()); });
  heartbeat.Ready();
  QObject::connect(&application, &QCoreApplication::aboutToQuit, [&service] { service.Stopping(); });
  // A system shutdown ends Rovan as the host's WM_CLOSE does.
  platform::TerminationSignal termination;
  QSocketNotifier onSignal(termination.Fd(), QSocketNotifier::Read);
  QObject::connect(&onSignal, &QSocketNotifier::activated, [&app, &termination] {
    termination.Acknowledge();
    app.Dispatch({platform::kWmClose, 0, 0});
  });
  int code = QApplication::exec();
  // Within the 2 s a close may take; a link held in a stalled file call is
  // left behind (the close has undone what it was handing over).
  if (!app.WaitForLink(1200)) {
    std::cerr << "rovan: the link did not stop in time" << std::endl;
    app.ReleaseLink();
    std::_Exit(code);
  }
  g_app = nullptr;
  return code;
}
