#pragma once
// The monitoring page tsSsjk: the terminals of one line with their login
// state and waiter, in four view styles, and the traffic log in the same
// place, switched by sbListState (list -> traffic log -> paused -> list).
#include <QAction>
#include <QMenu>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTreeView>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include <QTimer>

#include "platform/capture/capture_button.h"
#include "rovan/download/terminal_picker.h"
#include "rovan/hub/health_columns.h"

namespace rovan {

class TrafficLogFeed;

// What the list shows of one terminal, read under the pool's display lock.
struct TerminalShown {
  char loginFlag = '0';
  std::string waiterName;  // CP936
};

// The list's pictures (30 x 30): 0 no waiter logged in, 1 a waiter logged in.
QIcon TerminalStatePicture(int imageIndex);

class TMonitorPage : public QWidget {
  Q_OBJECT

 public:
  explicit TMonitorPage(QWidget* parent = nullptr);

  // Reads the current fields of the terminals of port `index`.
  std::function<std::vector<TerminalShown>(size_t index)> readTerminals;
  // Reads the link-health counters of the terminals of port `index` (no
  // lock: they are counters the link bumps).
  std::function<std::vector<HealthSample>(size_t index)> readHealth;
  // Wall-clock milliseconds; replaced in tests.
  std::function<int64_t()> nowUnixMs;
  int64_t watchedSinceUnixMs = 0;
  // Pauses (true) or resumes the link.
  std::function<void(bool)> pauseLink;
  void SetTrafficFeed(TrafficLogFeed* feed) { feed_ = feed; }

  // After the register is loaded: one port item per line, the first chosen,
  // large icons.
  void SetPorts(std::vector<LineTerminals> ports);
  void SelectPort(int index);
  // Copies the shown port's terminal fields into the list; writes only the
  // cells whose content differs.
  void RefreshTerminalList();
  // Fills the health columns of the details view from the counters read now
  // against those of the last look; failing terminals stand out.
  void RefreshHealth();
  // The handler of sbListState.
  void CycleView();
  // Appends lines to the traffic log, emptying it whenever it already holds
  // more than 700.
  void AppendTrafficLines(const std::vector<std::string>& lines);
  int TrafficLineCount() const { return trafficLines_; }

  int ImageIndex(int row) const;
  QString CellText(int row, int column) const;

  QStandardItemModel* model;
  QStackedWidget* ListView;  // the icon styles and the details style
  QListView* iconList;
  QTreeView* detailList;
  QPlainTextEdit* Memo_rx;
  QPushButton* sbListState;
  platform::capture::CaptureButton* sbCapture;  // records every line while pressed in
  QMenu* pmListView;
  QAction* miG;
  QAction* miM;
  QAction* miList;
  QAction* miDetail;
  QMenu* MiTopCom;
  std::vector<QAction*> portItems;
  int shownPort = 0;  // the tag of MiTopCom
  int viewCycle = 0;  // the tag of sbListState

 private:
  void ChooseStyle(QAction* style);
  void ShowTrafficLog(bool shown);

  std::vector<LineTerminals> ports_;
  std::vector<HealthSample> lastHealth_;  // of the shown port, at the last look
  QTimer healthTimer_;
  TrafficLogFeed* feed_ = nullptr;
  int trafficLines_ = 0;
};

}  // namespace rovan
