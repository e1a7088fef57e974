/*
 * Builds the test tab and runs a test against one terminal at a time. The tree picks the terminal,
 * and StartStop checks the wait and pauses polling. Each Timer1 Tick first counts the previous
 * frame's echo from the shared StationState, rewrites that terminal's grid row and then posts the
 * next test frame. Counters live in rows_, keyed by grid row and kept apart from the grid texts;
 * ShowRow rewrites those texts and ClearCounters zeroes them. SaveRecord turns the grid into a
 * CP936 page.
 */
#include "dorvik/ui/test_tab.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QVBoxLayout>
#include <filesystem>

#include "dorvik/sending/send_thread.h"
#include "platform/cp936.h"
#include "platform/exchange_files.h"

namespace dorvik {

namespace {
const char* kGridHeaders[] = {"机号", "发送总数", "发送错误", "发送误码率", "接收总数", "接收错误", "接收延时", "接收误码率"};
// Widths in pixels, one per header, in column order.
const int kGridWidths[] = {33, 56, 56, 70, 56, 56, 56, 70};
}  // namespace

TTestTab::TTestTab(QWidget* parent) : QWidget(parent) {
  setObjectName("test");
  auto* terminals = new QGroupBox(QString::fromUtf8("无线点菜机"), this);
  auto* terminalsLayout = new QVBoxLayout(terminals);
  terminalsLayout->setContentsMargins(4, 4, 4, 4);
  TreeView1 = new QTreeWidget(terminals);
  TreeView1->setObjectName("TreeView1");
  TreeView1->setHeaderHidden(true);
  TreeView1->addTopLevelItem(new QTreeWidgetItem(QStringList{QString::fromUtf8("无线点菜机")}));
  terminalsLayout->addWidget(TreeView1);
  terminals->setFixedWidth(120);
  TreeView1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

  SpeedButton1 = new QPushButton(QString::fromUtf8("计数清零"), this);
  SpeedButton1->setObjectName("SpeedButton1");
  SpeedButton2 = new QPushButton(QString::fromUtf8("保存记录"), this);
  SpeedButton2->setObjectName("SpeedButton2");
  Edit1 = new QLineEdit("500", this);
  Edit1->setObjectName("Edit1");
  Edit1->setFixedWidth(50);
  BitBtn_CS = new QPushButton(QString::fromUtf8("开始测试"), this);
  BitBtn_CS->setObjectName("BitBtn_CS");
  auto* controls = new QHBoxLayout;
  controls->addWidget(SpeedButton1);
  controls->addWidget(SpeedButton2);
  controls->addStretch();
  controls->addWidget(new QLabel(QString::fromUtf8("等待时间："), this));
  controls->addWidget(Edit1);
  controls->addWidget(new QLabel(QString::fromUtf8("毫秒"), this));
  controls->addWidget(BitBtn_CS);

  auto* status = new QGroupBox(QString::fromUtf8("状态显示"), this);
  auto* statusLayout = new QVBoxLayout(status);
  statusLayout->setContentsMargins(4, 4, 4, 4);
  // Eight columns: the terminal number, then the seven counter texts from TestRowTexts.
  StringGrid1 = new QTableWidget(0, 8, status);
  StringGrid1->setObjectName("StringGrid1");
  for (int column = 0; column < 8; ++column) {
    StringGrid1->setHorizontalHeaderItem(column, new QTableWidgetItem(QString::fromUtf8(kGridHeaders[column])));
    StringGrid1->setColumnWidth(column, kGridWidths[column]);
  }
  StringGrid1->verticalHeader()->hide();
  StringGrid1->horizontalHeader()->setStyleSheet("QHeaderView::section { background: #A6CAF0; }");
  StringGrid1->setAlternatingRowColors(true);
  StringGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
  StringGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
  StringGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  StringGrid1->setStyleSheet("QTableWidget { selection-background-color: #C0DCC0; selection-color: black; }");
  statusLayout->addWidget(StringGrid1);

  auto* right = new QVBoxLayout;
  right->addLayout(controls);
  right->addWidget(status, 1);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(4, 4, 4, 4);
  row->addWidget(terminals);
  row->addLayout(right, 1);

  connect(TreeView1, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* node) { TestTreeClicked(node); });
  connect(BitBtn_CS, &QPushButton::clicked, this, [this] { StartStop(); });
  connect(SpeedButton1, &QPushButton::clicked, this, [this] { ClearCounters(); });
  connect(SpeedButton2, &QPushButton::clicked, this, [this] { SaveRecord(); });
  connect(&Timer1, &QTimer::timeout, this, [this] { Tick(); });
}

void TTestTab::AddTerminals(const std::vector<std::string>& numbers) {
  for (const auto& number : numbers) {
    QString text = QString::fromStdString(number);
    auto* node = new QTreeWidgetItem(QStringList{text});
    // Without the user-checkable flag, a click on the box does not toggle it by itself; only
    // TestTreeClicked changes the tick.
    node->setFlags(node->flags() & ~Qt::ItemIsUserCheckable);
    node->setCheckState(0, Qt::Unchecked);
    TreeView1->topLevelItem(0)->addChild(node);
    int row = StringGrid1->rowCount();
    StringGrid1->insertRow(row);
    for (int column = 0; column < 8; ++column) {
      // Every cell gets an item here, so ShowRow and ClearCounters can write through item()
      // directly.
      auto* item = new QTableWidgetItem(column == 0 ? text : QString("0"));
      item->setTextAlignment(Qt::AlignCenter);
      StringGrid1->setItem(row, column, item);
    }
  }
  TreeView1->expandAll();
}

void TTestTab::TestTreeClicked(QTreeWidgetItem* node) {
  Trace("114");
  QTreeWidgetItem* root = TreeView1->topLevelItem(0);
  // A click on the root changes nothing.
  if (node != nullptr && node != root) {
    bool ticked = node->checkState(0) == Qt::Checked;
    for (int i = 0; i < root->childCount(); ++i) root->child(i)->setCheckState(0, Qt::Unchecked);
    // Clicking the ticked node leaves every node unticked; clicking another node moves the tick to
    // it.
    if (!ticked) node->setCheckState(0, Qt::Checked);
  }
  Trace("114 end");
}

QString TTestTab::Cell(int row, int column) const {
  auto* item = StringGrid1->item(row, column);
  return item != nullptr ? item->text() : QString();
}

void TTestTab::EnableChoice(bool enabled) {
  SpeedButton1->setEnabled(enabled);
  SpeedButton2->setEnabled(enabled);
  TreeView1->setEnabled(enabled);
}

void TTestTab::StartStop() {
  Trace("122");
  // The download check applies only when starting, so a running test can be stopped even while a
  // download runs.
  if (!Running() && links_.downloadRunning && links_.downloadRunning()) {
    links_.showMessage(QString::fromUtf8("正在下传数据，请稍后再试!!"));
    return;
  }
  QTreeWidgetItem* root = TreeView1->topLevelItem(0);
  int ticked = -1;
  for (int i = 0; i < root->childCount() && ticked < 0; ++i) {
    if (root->child(i)->checkState(0) == Qt::Checked) ticked = i;
  }
  // Stopping also goes through this check; the tree is disabled while a test runs, so the tick
  // made at start is still there.
  if (ticked < 0) {
    links_.showMessage(QString::fromUtf8("请先选择点菜机！"));
    return;
  }
  // The node text is read as decimal, so "012" gives 12.
  terminal_ = root->child(ticked)->text(0).toInt();
  if (Running()) {
    BitBtn_CS->setText(QString::fromUtf8("开始测试"));
    Timer1.stop();
    EnableChoice(true);
    // Running() reads the button text, so the text change above is what marks the test as stopped.
    if (links_.resumePolling) links_.resumePolling();
  } else {
    // A wait that is no positive number would make the timer spin.
    bool ok = false;
    int wait = Edit1->text().trimmed().toInt(&ok);
    if (!ok || wait <= 0) {
      links_.showMessage(QString::fromUtf8("等待时间必须是大于0的整数毫秒!"));
      return;
    }
    BitBtn_CS->setText(QString::fromUtf8("停止测试"));
    if (links_.pausePolling) links_.pausePolling();
    // kTestStarted makes the first tick count nothing, because no frame has been sent yet.
    if (links_.state != nullptr) links_.state->testResult = kTestStarted;
    // The wait is both the interval between frames and the time each frame's echo has to arrive.
    Timer1.start(wait);
    EnableChoice(false);
  }
  Trace("122 end");
}

void TTestTab::Tick() {
  Trace("123");
  int row = -1;
  for (int r = 0; r < StringGrid1->rowCount() && row < 0; ++r) {
    // Rows are matched by number, so "012" in column 0 matches terminal 12.
    if (Cell(r, 0).toInt() == terminal_) row = r;
  }
  if (row >= 0 && links_.state != nullptr) {
    // Taken and replaced at once: an echo arriving now counts for the next
    // frame's tick, never for no frame.
    CountTick(rows_[row], links_.state->testResult.exchange(kEchoAwaited));
    ShowRow(row);
  }
  // The frame is posted after the counting, so its echo is judged by the following tick. It is
  // posted even when no grid row matches.
  if (links_.postJob) links_.postJob(kJobTestFrame, terminal_);
  Trace("123 end");
}

void TTestTab::ShowRow(int row) {
  auto texts = TestRowTexts(rows_[row]);
  for (int column = 1; column < 8; ++column) {
    QString text = QString::fromStdString(texts[static_cast<size_t>(column - 1)]);
    // Cells whose text has not changed are left as they are.
    if (Cell(row, column) != text) StringGrid1->item(row, column)->setText(text);
  }
}

void TTestTab::ClearCounters() {
  // Clearing the map restarts every row's counts from zero on its next tick; until then the rate
  // columns read "0".
  rows_.clear();
  for (int row = 0; row < StringGrid1->rowCount(); ++row) {
    for (int column = 1; column < 8; ++column) StringGrid1->item(row, column)->setText("0");
  }
}

void TTestTab::SaveRecord() {
  Trace("106");
  QString path = links_.chooseFile ? links_.chooseFile() : QString();
  if (!path.isEmpty()) {
    std::vector<std::array<std::string, 8>> rows;
    std::array<std::string, 8> header;
    // The header row goes first, and TestPage styles it differently.
    for (int column = 0; column < 8; ++column) header[static_cast<size_t>(column)] = kGridHeaders[column];
    rows.push_back(header);
    for (int row = 0; row < StringGrid1->rowCount(); ++row) {
      std::array<std::string, 8> cells;
      for (int column = 0; column < 8; ++column) cells[static_cast<size_t>(column)] = Cell(row, column).toStdString();
      rows.push_back(cells);
    }
    auto [date, time] = links_.dateTime();
    std::vector<std::string> lines;
    // Page lines are built in UTF-8 and converted one by one to CP936, which matches the page's
    // gbk declaration.
    for (const auto& line : TestPage(date, time, rows)) lines.push_back(platform::Utf8ToCp936(line));
    std::filesystem::path file(path.toStdString());
    // Written beside the chosen file and renamed over it: a failed save leaves
    // the earlier record whole, never half a page.
    bool written = platform::ReplaceLines(file.parent_path().string(), file.filename().string(), lines);
    if (!written) Trace("106: " + file.string() + " cannot be written");
    links_.showMessage(QString::fromUtf8(written ? "文件保存成功!" : "文件保存失败!"));
  }
  Trace("106 end");
}

}  // namespace dorvik
