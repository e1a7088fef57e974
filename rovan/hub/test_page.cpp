/*
 * Builds the link test page: a terminal picker, a start/stop button, a reply-wait box and a grid
 * of sent and received counts per terminal. The page drives the test only through link_; results
 * come back through CountTestResult, which adds to counters_, the counts kept per data row, and
 * redraws that row. BuildGrid rebuilds the rows and zeroes the counts whenever the picker's
 * terminals change. Boxes, the date and error reports go through function members, and reportError
 * may be unset.
 */
#include "rovan/hub/test_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QHeaderView>
#include <QPainter>
#include <QVBoxLayout>

#include "rovan/download/grid_colours.h"
#include "rovan/download/info_box.h"

namespace rovan {

namespace {
constexpr char kPrompt[] = "系统提示!";
constexpr int kColumns = 8;
constexpr int kColumnWidths[kColumns] = {48, 52, 48, 64, 52, 48, 48, 64};
}  // namespace

// The glyph shows the button's next action: a red square to stop while a test runs, a green
// triangle to start otherwise.
QIcon TestGlyph(bool running) {
  QPixmap glyph(32, 32);
  glyph.fill(Qt::transparent);
  QPainter painter(&glyph);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(40, 40, 40), 1));
  if (running) {
    painter.setBrush(QColor(200, 50, 40));  // STOPTEST: a square
    painter.drawRoundedRect(QRectF(7, 7, 18, 18), 2, 2);
  } else {
    painter.setBrush(QColor(40, 160, 70));  // STARTTEST: a triangle
    const QPointF triangle[3] = {{9, 5}, {27, 16}, {9, 27}};
    painter.drawPolygon(triangle, 3);
  }
  return QIcon(glyph);
}

TTestPage::TTestPage(QWidget* parent) : QWidget(parent) {
  setObjectName("tsCs");
  showMessage = [this](const QString& text, const QString& caption) { ShowInfoBox(this, text, caption); };
  // The local date for SaveTestRecord; localtime_r fills the caller's struct instead of a shared
  // one.
  today = [] {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
  };

  picker = new TerminalPicker("Com_Test", "Tv_Test", this);
  picker->setFixedWidth(150);
  Edt_time = new QLineEdit(this);
  Edt_time->setObjectName("Edt_time");
  Edt_time->setFixedWidth(60);
  sbStartTest = new QToolButton(this);
  sbStartTest->setObjectName("sbStartTest");
  sbStartTest->setIcon(TestGlyph(false));
  sbStartTest->setIconSize(QSize(32, 32));
  sbStartTest->setToolTip(QString::fromUtf8("开始/停止测试"));
  Sb_clear = new QPushButton(QString::fromUtf8("计数清零"), this);
  Sb_clear->setObjectName("Sb_clear");
  Sb_Save = new QPushButton(QString::fromUtf8("保存记录"), this);
  Sb_Save->setObjectName("Sb_Save");

  sgCs = new QTableWidget(this);
  sgCs->setObjectName("sgCs");
  sgCs->setColumnCount(kColumns);
  sgCs->horizontalHeader()->hide();
  sgCs->verticalHeader()->hide();
  sgCs->setEditTriggers(QAbstractItemView::NoEditTriggers);
  sgCs->setSelectionMode(QAbstractItemView::NoSelection);
  sgCs->setFocusPolicy(Qt::NoFocus);
  for (int column = 0; column < kColumns; ++column) sgCs->setColumnWidth(column, kColumnWidths[column]);

  auto* controls = new QHBoxLayout;
  controls->addWidget(sbStartTest);
  controls->addWidget(new QLabel(QString::fromUtf8("等待时间(毫秒):"), this));
  controls->addWidget(Edt_time);
  controls->addStretch();
  controls->addWidget(Sb_clear);
  controls->addWidget(Sb_Save);
  auto* right = new QVBoxLayout;
  right->addLayout(controls);
  right->addWidget(sgCs, 1);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(6, 6, 6, 6);
  row->addWidget(picker);
  row->addLayout(right, 1);

  connect(picker, &TerminalPicker::terminalsChanged, this, [this] { BuildGrid(); });
  connect(sbStartTest, &QToolButton::clicked, this, [this] { StartStopTest(); });
  connect(Sb_clear, &QPushButton::clicked, this, [this] { ClearCounters(); });
  connect(Sb_Save, &QPushButton::clicked, this, [this] { SaveTestRecord(); });
  connect(Edt_time, &QLineEdit::editingFinished, this, [this] { StoreReplyWait(); });
  BuildGrid();
}

void TTestPage::BuildGrid() {
  auto numbers = picker->TerminalNumbers();
  sgCs->clearSpans();
  sgCs->setRowCount(kHeaderRows + static_cast<int>(numbers.size()));
  auto header = [this](int row, int column, const char* text) {
    auto* item = new QTableWidgetItem(QString::fromUtf8(text));
    item->setTextAlignment(Qt::AlignCenter);
    item->setBackground(palette().button());
    sgCs->setItem(row, column, item);
  };
  const char* second[kColumns] = {"", "总数", "错误", "误码率", "总数", "错误", "超时", "误码率"};
  // Every header cell first gets an item with the button background; the labels then overwrite row
  // 0's columns 0, 1 and 4.
  for (int column = 0; column < kColumns; ++column) {
    header(0, column, "");
    header(1, column, second[column]);
  }
  header(0, 0, "机号");
  header(0, 1, "已发送");
  header(0, 4, "已接收");
  // The terminal heading covers both header rows; the sent heading covers columns 1 to 3 (total,
  // errors, error rate) and the received heading covers columns 4 to 7 (total, errors, timeouts,
  // error rate).
  sgCs->setSpan(0, 0, 2, 1);
  sgCs->setSpan(0, 1, 1, 3);
  sgCs->setSpan(0, 4, 1, 4);
  // Counts restart at zero with every rebuild; counters_[i] belongs to grid row kHeaderRows + i.
  counters_.assign(numbers.size(), TestCounters{});
  for (size_t i = 0; i < numbers.size(); ++i) {
    int gridRow = kHeaderRows + static_cast<int>(i);
    for (int column = 0; column < kColumns; ++column) {
      auto* item = new QTableWidgetItem(column == 0 ? QString::fromStdString(numbers[i]) : QString("0"));
      item->setTextAlignment(Qt::AlignCenter);
      RowColour colour = GridRowColour(gridRow, false);
      item->setBackground(QColor(colour.red, colour.green, colour.blue));
      sgCs->setItem(gridRow, column, item);
    }
  }
}

QString TTestPage::Cell(int gridRow, int column) const {
  auto* item = sgCs->item(gridRow, column);
  // A cell without an item reads as empty text.
  return item != nullptr ? item->text() : QString();
}

bool TTestPage::StoreReplyWait() {
  if (link_ == nullptr) return false;
  try {
    ReplyWaitChange change = link_->StoreReplyWait(Edt_time->text().toStdString());
    // The box is selected so the operator can type over the rejected value; Empty, Unchanged and
    // Stored all count as success.
    if (change == ReplyWaitChange::TooSmall) {
      showMessage(QString::fromUtf8("等待时间必须大于30毫秒"), QString::fromUtf8("提示!"));
      Edt_time->selectAll();
      return false;
    }
    return true;
  } catch (...) {
    if (reportError) reportError();
    return false;
  }
}

void TTestPage::StartStopTest() {
  if (link_ == nullptr) return;
  // A test can be neither started nor stopped while a download holds the link.
  if (link_->Mode() == LinkModeValue::Download) {
    showMessage(QString::fromUtf8("请先停止下载"), QString::fromUtf8(kPrompt));
    return;
  }
  // Any typed wait is stored first; the toggle goes on whatever this returns.
  StoreReplyWait();
  // tag is 1 while a test runs and 0 otherwise; it flips at the end, so an empty selection, which
  // returns early, leaves it at 0.
  if (tag == 1) {
    sbStartTest->setIcon(TestGlyph(false));
    link_->StopTest();
    Sb_clear->setEnabled(true);
    Sb_Save->setEnabled(true);
    picker->lineBox->setEnabled(true);
  } else {
    std::vector<int> terminals = picker->SelectedTerminals();
    if (terminals.empty()) {
      showMessage(QString::fromUtf8("请选中要测试的点菜机!"), QString::fromUtf8(kPrompt));
      return;
    }
    sbStartTest->setIcon(TestGlyph(true));
    // While the test runs, Clear, Save and the line box are off, so the counts and the line cannot
    // change under it; stopping turns them on again.
    Sb_clear->setEnabled(false);
    Sb_Save->setEnabled(false);
    picker->lineBox->setEnabled(false);
    link_->StartTest(picker->ChosenLine(), std::move(terminals));
  }
  tag = 1 - tag;
}

void TTestPage::CountTestResult(int terminal, int code) {
  for (int row = kHeaderRows; row < sgCs->rowCount(); ++row) {
    // The terminal is matched by the number in column 0, and a result for a terminal not on the
    // grid is dropped. Example: terminal 7 on the third data row updates counters_[2].
    if (Cell(row, 0).toInt() != terminal) continue;
    rovan::CountTestResult(counters_[static_cast<size_t>(row - kHeaderRows)], code);
    ShowCounters(row);
    return;
  }
}

void TTestPage::ShowCounters(int gridRow) {
  auto columns = TestColumns(counters_[static_cast<size_t>(gridRow - kHeaderRows)]);
  for (int column = 1; column < kColumns; ++column) {
    // TestColumns gives the texts for columns 1 to 7, so column c reads index c - 1; only texts
    // that differ are set.
    QString text = QString::fromStdString(columns[static_cast<size_t>(column - 1)]);
    if (Cell(gridRow, column) != text) sgCs->item(gridRow, column)->setText(text);
  }
}

void TTestPage::ClearCounters() {
  if (link_ != nullptr && link_->Mode() == LinkModeValue::Test) {
    showMessage(QString::fromUtf8("请先停止测试"), QString::fromUtf8("提示"));
    return;
  }
  // Save and Clear come back on only when a later test stops.
  Sb_Save->setEnabled(false);
  Sb_clear->setEnabled(false);
  for (int row = kHeaderRows; row < sgCs->rowCount(); ++row) {
    counters_[static_cast<size_t>(row - kHeaderRows)] = {};
    for (int column = 1; column < kColumns; ++column) sgCs->item(row, column)->setText("0");
  }
}

void TTestPage::SaveTestRecord() {
  std::vector<std::array<std::string, 8>> rows;
  for (int row = kHeaderRows; row < sgCs->rowCount(); ++row) {
    std::array<std::string, 8> cells;
    for (int column = 0; column < kColumns; ++column) cells[static_cast<size_t>(column)] = Cell(row, column).toStdString();
    rows.push_back(cells);
  }
  try {
    rovan::SaveTestRecord(baseFolder, today(), rows);
    // Save is turned off only after a write that succeeded, so a failed save can be tried again.
    Sb_Save->setEnabled(false);
  } catch (...) {
    if (reportError) reportError();
  }
}

}  // namespace rovan
