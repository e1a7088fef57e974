#pragma once
// The download tab (下载): terminals and tables to send, the send button,
// the progress line and the roll call that ends a download. Every pause of
// the download runs on a timer: the window never sleeps.
#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "dorvik/sending/download.h"
#include "dorvik/station/station_state.h"

namespace dorvik {

// What the tab needs of the running program; all on the window's thread.
struct DownloadTabLinks {
  std::function<bool()> testRunning;
  // Posts host message 11; true when it could be posted.
  std::function<bool()> requestDownload;
  std::function<void()> pausePolling;
  std::function<void()> resumePolling;
  std::function<void(int job, int target)> postJob;
  // The send thread's table list for the download about to be posted;
  // returns the download's number.
  std::function<int(std::vector<std::string> tags)> setTables;
  // Stops that download's job after the record in progress.
  std::function<void(int download)> stopDownload;
  // Ends that download's job as failed (its progress text is the tab's).
  std::function<void(int download)> failDownload;
  // The station's line is open (false while it is pulled out).
  std::function<bool()> lineUp;
  std::function<void(const std::string&)> trace;
  std::function<void(const QString&)> showMessage;
  // Ticking 管理员密码 opens the administrator-password window.
  std::function<void()> askPassword;
  DownloadLists* lists = nullptr;
  std::string txtFolder;
};

// Pauses of the download, in ms.
inline constexpr int kBeforeChecksMs = 500;
inline constexpr int kAfterStopMs = 1000;
inline constexpr int kRollCallTickMs = 300;
inline constexpr int kBeforeEndFramesMs = 100;
inline constexpr int kAfterEndFramesMs = 500;

class TDownloadTab : public QWidget {
  Q_OBJECT

 public:
  explicit TDownloadTab(QWidget* parent = nullptr);
  void SetLinks(DownloadTabLinks links) { links_ = std::move(links); }

  void AddTerminals(const std::vector<std::string>& numbers);
  // BitBtn_SEND.
  void SendClicked();
  // Host message 11.
  void DownLoad();
  // From the send thread's jobs and the receive side, on this thread.
  void ShowProgress(const QString& text) { StringGrid5->setText(text); }
  void StartRollCall();
  void SetRollCallTimer(bool enabled);
  void RollCallTick();
  // The station's line was lost (its adapter pulled out).
  void LineLost();

  bool Running() const { return BitBtn_SEND->text() == QString::fromUtf8("正在下载"); }
  int SelectedCount() const { return Label4->text().toInt(); }
  void SetTicked(int child, bool ticked);
  bool IsTicked(int child) const;

  QTreeWidget* TreeView2;
  QLabel* Label4;
  QCheckBox* CheckBox1;
  std::vector<QCheckBox*> tableBoxes;  // in table order
  QPushButton* BitBtn_SEND;
  QLabel* StringGrid5;
  QPlainTextEdit* Memo3;
  QTimer Timer6;

 private:
  void Trace(const std::string& text) {
    if (links_.trace) links_.trace(text);
  }
  void EnableChoice(bool enabled);
  void ShowCount();
  void stop_down(const QString& message);
  // The download cannot reach any terminal any more: it ends as failed.
  void FailDownload();
  // Runs `step` after `ms` unless the download moved on meanwhile.
  void After(int ms, std::function<void()> step);

  DownloadTabLinks links_;
  RollCall rollCall_;
  bool requested_ = false;  // host message 11 is awaited
  int generation_ = 0;      // raised whenever a pending step must not run
  int download_ = 0;        // the number of the download last posted
};

}  // namespace dorvik
