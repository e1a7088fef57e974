// dorvik: the station manager. Started by the host program with its handle
// (or DEBUG) as the only argument; polls one second-generation base station.
#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "dorvik/ui/dorvik_app.h"
#include "platform/base_folder.h"
#include "platform/exchange_files.h"
#include "platform/termination_signal.h"

namespace {

bool Decimal(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return text.size() <= 18;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(dorvik::kDorvikTitle));
  QApplication::setQuitOnLastWindowClosed(false);
  std::signal(SIGPIPE, SIG_IGN);
  std::string base = platform::BaseFolder("DORVIK_HOME");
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
  // A system shutdown ends Dorvik as closing its window does.
  platform::TerminationSignal termination;
  QSocketNotifier onSignal(termination.Fd(), QSocketNotifier::Read);
  QObject::connect(&onSignal, &QSocketNotifier::activated, [&app, &termination] {
    termination.Acknowledge();
    app.Dispatch({platform::kWmClose, 0, 0});
  });
  return QApplication::exec();
}
