#pragma once
// TMainForm: Dorvik's fixed-size window with the tabs 监测, 测试, 下载 and 基站.
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>
#include <QTableWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "dorvik/ui/download_tab.h"
#include "platform/capture/capture_button.h"
#include "dorvik/ui/station_tab.h"
#include "dorvik/ui/test_tab.h"

namespace dorvik {

inline constexpr char kDorvikTitle[] = "无线点菜机管理";

class TMainForm : public QWidget {
  Q_OBJECT

 public:
  TMainForm();

  // Start-up: one list item, one node in each tree and one grid row per terminal.
  void AddTerminals(const std::vector<std::string>& numbers, const QString& portName);
  void MarkTerminalOn(const QString& number);
  void SetDiagnostic(const QString& text) { diagnostic->setText(text); }
  // Says that the station's line is gone (hidden while it works).
  void SetLineState(const QString& text) {
    lineState->setText(text);
    lineState->setVisible(!text.isEmpty());
  }
  void AddStationInfo(const QString& line) { stationTab->AddStationInfo(line); }
  void ShowWindow();
  // Where the window shows: centred on the screen (or where a demonstration
  // asks); the login is centred over it, shown or not.
  void PlaceOnScreen();
  // The link-health view style: each terminal's polls, messages heard,
  // requests, replies and when it was last heard, from the link's counters.
  void RefreshHealth();
  void SetListStyle(int style);  // 0 large icons, 1 small, 2 details, 3 link health

  QTabWidget* pages;
  QStackedWidget* monitorStack;
  QListWidget* ListView1;
  QTableWidget* healthTable;
  TTestTab* testTab;
  TDownloadTab* downloadTab;
  TStationTab* stationTab;
  QLabel* diagnostic;
  QLabel* lineState;
  platform::capture::CaptureButton* captureButton;  // records the station's line while pressed in
  QLabel* titleLabel;
  QToolButton* SpeedButton3;
  QMenu* listMenu;
  QMenu* portMenu;

 signals:
  // The close command and the close button only hide the window.
  void hideRequested();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void ShowItemTexts();
  static constexpr int kOnRole = Qt::UserRole + 1;  // the terminal has said it is on
  bool detailsShown_ = false;
  int detailsCalls_ = 0;
  QTimer healthTimer_;
};

}  // namespace dorvik
