#pragma once
// The link test page tsCs: line and terminals, the reply wait, start/stop,
// the statistics grid with its two header rows, and saving it as a record.
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QToolButton>
#include <QWidget>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "rovan/download/terminal_picker.h"
#include "rovan/hub/settings_file.h"
#include "rovan/hub/test_results.h"
#include "rovan/link/read_thread.h"

namespace rovan {

// What the page asks of the link; main thread only.
class ITestLink {
 public:
  virtual ~ITestLink() = default;
  virtual LinkModeValue Mode() const = 0;
  // Chosen terminals, ModePortName, LinkMode 1, and the link resumed if the
  // monitoring view had paused it.
  virtual void StartTest(const std::string& line, std::vector<int> terminals) = 0;
  virtual void StopTest() = 0;
  // The wait-time box's text, checked and stored (may throw ConvertError or
  // FileOpenError).
  virtual ReplyWaitChange StoreReplyWait(const std::string& text) = 0;
  virtual int ReplyWait() const = 0;
};

// The STARTTEST and STOPTEST glyphs.
QIcon TestGlyph(bool running);

class TTestPage : public QWidget {
  Q_OBJECT

 public:
  explicit TTestPage(QWidget* parent = nullptr);

  void SetLink(ITestLink* link) { link_ = link; }
  std::function<void(const QString& text, const QString& caption)> showMessage;
  // Called inside a catch block for an error the program's handler reports.
  std::function<void()> reportError;
  std::string baseFolder;
  std::function<std::tm()> today;

  void PrepareLines(std::vector<LineTerminals> lines) { picker->SetLines(std::move(lines)); }
  // The wait-time box shows the setting when the page is first opened.
  void ShowReplyWait(int ms) { Edt_time->setText(QString::number(ms)); }

  void StartStopTest();
  // From the link, in the main thread.
  void CountTestResult(int terminal, int code);
  void ClearCounters();
  void SaveTestRecord();
  bool StoreReplyWait();

  QString Cell(int gridRow, int column) const;
  int DataRows() const { return sgCs->rowCount() - kHeaderRows; }

  TerminalPicker* picker;
  QLineEdit* Edt_time;
  QToolButton* sbStartTest;
  QPushButton* Sb_clear;
  QPushButton* Sb_Save;
  QTableWidget* sgCs;
  int tag = 0;  // 1 while a test runs

  static constexpr int kHeaderRows = 2;

 private:
  void BuildGrid();
  void ShowCounters(int gridRow);

  ITestLink* link_ = nullptr;
  std::vector<TestCounters> counters_;  // by data row
};

}  // namespace rovan
