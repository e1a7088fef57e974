#pragma once
// Stands in for the operator in demonstrations and unattended tests, as the
// environment asks; without these variables it does nothing.
//   DORVIK_DEMO_DOWNLOAD="<terminal>,...[:<table tag>,...]": the first host
//     message 12 ticks those terminals (and only those tables, when named)
//     and presses the send button; DORVIK_DEMO_DOWNLOAD_SHOW=n makes it the
//     n-th (a demonstration that shows the window first).
//   DORVIK_DEMO_TEST="<terminal>[:<record file>]": the first host message 12
//     ticks that terminal on the test tab and starts the test; with a record
//     file, the next one stops it and saves the record there.
//   DORVIK_DEMO_LOGIN="<user>:<password>": the login window is filled in and
//     sent whenever it is up and no verdict is awaited.
#include <QString>
#include <optional>
#include <utility>

#include "dorvik/ui/download_tab.h"
#include "dorvik/ui/login_windows.h"
#include "dorvik/ui/test_tab.h"

namespace dorvik {

class DemoOperator {
 public:
  DemoOperator();  // reads the environment

  // Host message 12 has shown the window.
  void Shown(TDownloadTab& download, TTestTab& test);
  // The login window is up and nobody awaits a verdict.
  void LoginUp(TForm2& login);
  // Where the test record is saved instead of asking (empty: ask).
  const QString& RecordFile() const { return recordFile_; }

 private:
  void PressDownload(TDownloadTab& tab);
  void StartTest(TTestTab& tab);

  QString download_;
  int downloadShow_ = 1;
  int testTerminal_ = 0;
  QString recordFile_;
  std::optional<std::pair<QString, QString>> login_;
  int shown_ = 0;
};

}  // namespace dorvik
