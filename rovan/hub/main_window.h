#pragma once
// TMainFrm: Rovan's fixed-size main window with its three pages, the top
// panel with the lock button, and the status bar.
#include <QDeadlineTimer>
#include <QLabel>
#include <QTabWidget>
#include <QToolButton>
#include <QWidget>

#include "rovan/download/download_page.h"
#include "rovan/hub/monitor_page.h"
#include "rovan/hub/test_page.h"

namespace rovan {

inline constexpr char kProgramTitle[] = "无线点菜机管理";

class TMainFrm : public QWidget {
  Q_OBJECT

 public:
  TMainFrm();

  // First show, or show again after HideToTray.
  void ShowWindow();
  // A desktop without a notification area: minimising leaves the window in
  // the task bar, and restoring it from there asks for the login first.
  void SetTaskBarMode(bool on) { taskBarMode_ = on; }
  bool TaskBarMode() const { return taskBarMode_; }
  void MinimiseToTaskBar();
  void ShowDownloadPage();
  void SetStatusPanel(int panel, const QString& text);

  QTabWidget* PControl;
  TMonitorPage* tsSsjk;
  TTestPage* tsCs;
  TDownloadPage* tsUnload;
  QWidget* Panl_Top;
  QToolButton* SB_Login;
  QLabel* captionLabel;
  QLabel* statusPanels[3];

 signals:
  // A minimise command or the lock button: the window goes to the tray.
  void hideToTrayRequested();
  // Task-bar mode: the operator restored the minimised window.
  void restoreRequested();

 protected:
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  bool shown_ = false;
  bool minimisePending_ = false;
  bool taskBarMode_ = false;
  QDeadlineTimer programRestore_{0};
};

}  // namespace rovan
