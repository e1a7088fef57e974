#pragma once
// The download page tsUnload: terminals and tables to send, the start/stop
// button and the status grid. The run itself is the link thread's.
#include <QCheckBox>
#include <QPushButton>
#include <QTableWidget>
#include <QWidget>
#include <functional>
#include <map>
#include <vector>

#include "rovan/download/download_tables.h"
#include "rovan/download/terminal_picker.h"

namespace rovan {

// What the page asks of the link; main thread only.
class IDownloadLink {
 public:
  virtual ~IDownloadLink() = default;
  virtual bool TestRunning() const = 0;
  // Hands the chosen terminals and tables to the run and switches the link
  // on `line` to the download.
  virtual void StartDownload(const std::string& line, std::vector<int> terminals, const TableFlags& tables) = 0;
  virtual void StopDownload() = 0;
  virtual uint8_t RunFlag() const = 0;
};

class TDownloadPage : public QWidget {
  Q_OBJECT

 public:
  explicit TDownloadPage(QWidget* parent = nullptr);

  void SetLink(IDownloadLink* link) { link_ = link; }
  // How the page tells the operator something (a non-modal box by default).
  std::function<void(const QString& text, const QString& caption)> showMessage;

  // Lines and terminals of the register; the tree shows the first line.
  void PrepareLines(std::vector<LineTerminals> lines) { picker->SetLines(std::move(lines)); }
  bool TreeEmpty() const { return picker->Empty(); }

  // The handler of bbtnXc.
  void StartStopDownload();
  // From the run, in the main thread.
  void ShowStatus(int terminal, const QString& text, bool ok);
  void DownloadFinished();
  // Repaints the status grid's rows.
  void PaintRows();

  TerminalPicker* picker;
  std::vector<QCheckBox*> tableBoxes;  // tagged 502 to 511 ("tag" property)
  QPushButton* bbtnXc;
  QTableWidget* sgSendCpSys;
  int tag = 0;  // 1 while a download runs

 private:
  void BuildGrid();
  int RowOf(int terminal) const;

  IDownloadLink* link_ = nullptr;
  std::vector<int> selected_;   // terminals of the running download
  std::map<int, bool> okFlags_;  // their OK flags as the run last showed them
};

}  // namespace rovan
