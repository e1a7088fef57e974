#pragma once
// TMainForm: Dorvik's fixed-size window with the tabs 监测, 测试, 下载 and 基站.
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "dorvik/ui/download_tab.h"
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

  QTabWidget* pages;
  QListWidget* ListView1;
  TTestTab* testTab;
  TDownloadTab* downloadTab;
  TStationTab* stationTab;
  QLabel* diagnostic;
  QLabel* lineState;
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
  void SetListStyle(int style);
};

}  // namespace dorvik
