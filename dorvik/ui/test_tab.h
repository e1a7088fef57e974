#pragma once
// The test tab (测试): test frames to one terminal at the wait time, each
// tick counting the last frame's echo, and the grid saved as a page.
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QWidget>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "dorvik/station/station_state.h"
#include "dorvik/ui/test_results.h"

namespace dorvik {

struct TestTabLinks {
  std::function<bool()> downloadRunning;
  std::function<void()> pausePolling;
  std::function<void()> resumePolling;
  std::function<void(int job, int target)> postJob;
  std::function<void(const std::string&)> trace;
  std::function<void(const QString&)> showMessage;
  // The save dialog; an empty text when the operator cancels.
  std::function<QString()> chooseFile;
  // Date and time as the system writes them.
  std::function<std::pair<std::string, std::string>()> dateTime;
  StationState* state = nullptr;
};

class TTestTab : public QWidget {
  Q_OBJECT

 public:
  explicit TTestTab(QWidget* parent = nullptr);
  void SetLinks(TestTabLinks links) { links_ = std::move(links); }

  void AddTerminals(const std::vector<std::string>& numbers);
  // At most one terminal ticked; clicking the ticked one unticks it.
  void TestTreeClicked(QTreeWidgetItem* node);
  // BitBtn_CS.
  void StartStop();
  void Tick();
  void ClearCounters();
  void SaveRecord();
  bool Running() const { return BitBtn_CS->text() == QString::fromUtf8("停止测试"); }
  QString Cell(int row, int column) const;

  QTreeWidget* TreeView1;
  QPushButton* SpeedButton1;  // 计数清零
  QPushButton* SpeedButton2;  // 保存记录
  QLineEdit* Edit1;           // wait time
  QPushButton* BitBtn_CS;
  QTableWidget* StringGrid1;
  QTimer Timer1;

 private:
  void Trace(const std::string& text) {
    if (links_.trace) links_.trace(text);
  }
  void ShowRow(int row);
  void EnableChoice(bool enabled);

  TestTabLinks links_;
  std::map<int, TestRow> rows_;  // by grid row
  int terminal_ = 0;
};

}  // namespace dorvik
