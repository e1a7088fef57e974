/*
 * Builds the main window: a title row with a 关闭 button and four tabs for monitoring, testing,
 * downloading and the station. The monitor tab stacks a list of terminals over a per-terminal link
 * table and switches between them from one context menu. AddTerminals fills the list, the table
 * and the test and download tabs with the same numbers, and MarkTerminalOn later flags list items
 * through kOnRole so ShowItemTexts can rebuild their texts after any restyle. Closing only asks
 * for the window to be hidden.
 */
#include "dorvik/ui/main_form.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

#include "dorvik/health/dorvik_health.h"
#include "platform/qt/demo_placement.h"

namespace dorvik {

namespace {

}  // namespace

TMainForm::TMainForm() {
  setObjectName("MainForm");
  setWindowTitle(QString::fromUtf8(kDorvikTitle));
  // No maximise button, matching the fixed size set next.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setFixedSize(630, 357);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(2, 2, 2, 2);
  auto* top = new QHBoxLayout;
  titleLabel = new QLabel(QString::fromUtf8("无 线 点 菜 机 管 理"), this);
  QFont big = titleLabel->font();
  big.setPointSize(14);
  big.setBold(true);
  titleLabel->setFont(big);
  SpeedButton3 = new QToolButton(this);
  SpeedButton3->setObjectName("SpeedButton3");
  SpeedButton3->setText(QString::fromUtf8("关闭"));
  top->addStretch();
  top->addWidget(titleLabel);
  top->addWidget(SpeedButton3);
  layout->addLayout(top);
  // Like closing the window, this only emits hideRequested.
  connect(SpeedButton3, &QToolButton::clicked, this, &TMainForm::hideRequested);

  pages = new QTabWidget(this);
  layout->addWidget(pages);

  auto* monitor = new QWidget;
  auto* monitorLayout = new QVBoxLayout(monitor);
  ListView1 = new QListWidget(monitor);
  ListView1->setObjectName("ListView1");
  ListView1->setViewMode(QListView::IconMode);
  ListView1->setIconSize(QSize(32, 32));
  ListView1->setStyleSheet("color: red;");
  ListView1->setContextMenuPolicy(Qt::CustomContextMenu);
  diagnostic = new QLabel(QStringLiteral("state = STATE_FREE"), monitor);
  lineState = new QLabel(monitor);
  lineState->setObjectName("LineState");
  lineState->setStyleSheet("color: red; font-weight: bold;");
  lineState->hide();
  // Column 0 holds the terminal number, the other five the counters RefreshHealth fills.
  healthTable = new QTableWidget(0, 6, monitor);
  healthTable->setObjectName("HealthTable");
  healthTable->setHorizontalHeaderLabels({QString::fromUtf8("点菜机号"), QString::fromUtf8("轮询"),
                                          QString::fromUtf8("收到"), QString::fromUtf8("请求"),
                                          QString::fromUtf8("回复"), QString::fromUtf8("最后收到")});
  healthTable->verticalHeader()->hide();
  healthTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
  healthTable->setSelectionMode(QAbstractItemView::NoSelection);
  healthTable->horizontalHeader()->setStretchLastSection(true);
  healthTable->setContextMenuPolicy(Qt::CustomContextMenu);
  monitorStack = new QStackedWidget(monitor);
  monitorStack->addWidget(ListView1);
  monitorStack->addWidget(healthTable);
  monitorLayout->addWidget(monitorStack);
  monitorLayout->addWidget(lineState);
  captureButton = new platform::capture::CaptureButton(monitor);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(diagnostic, 1);
  bottom->addWidget(captureButton);
  monitorLayout->addLayout(bottom);
  listMenu = new QMenu(this);
  QAction* large = listMenu->addAction(QString::fromUtf8("大图标"));
  QAction* small = listMenu->addAction(QString::fromUtf8("小图标"));
  QAction* detail = listMenu->addAction(QString::fromUtf8("详细信息"));
  QAction* health = listMenu->addAction(QString::fromUtf8("链路状况"));
  // Checkable without an action group: SetListStyle checks one and unchecks the rest itself.
  for (QAction* action : {large, small, detail, health}) action->setCheckable(true);
  large->setChecked(true);
  connect(large, &QAction::triggered, this, [this] { SetListStyle(0); });
  connect(small, &QAction::triggered, this, [this] { SetListStyle(1); });
  connect(detail, &QAction::triggered, this, [this] { SetListStyle(2); });
  connect(health, &QAction::triggered, this, [this] { SetListStyle(3); });
  connect(healthTable, &QTableWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { listMenu->popup(healthTable->viewport()->mapToGlobal(at)); });
  // Runs only while the link table is shown; SetListStyle starts and stops it.
  healthTimer_.setInterval(2000);
  connect(&healthTimer_, &QTimer::timeout, this, [this] { RefreshHealth(); });
  // Added after the four style actions, so actions() indexes 0 to 3 stay the styles SetListStyle
  // walks.
  portMenu = listMenu->addMenu(QString::fromUtf8("查看串口"));
  connect(ListView1, &QListWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { listMenu->popup(ListView1->viewport()->mapToGlobal(at)); });

  testTab = new TTestTab;
  downloadTab = new TDownloadTab;

  stationTab = new TStationTab;

  pages->addTab(monitor, style()->standardIcon(QStyle::SP_ComputerIcon), QString::fromUtf8("监测"));
  pages->addTab(testTab, style()->standardIcon(QStyle::SP_BrowserReload), QString::fromUtf8("测试"));
  // Index 2, the tab ShowWindow opens on.
  pages->addTab(downloadTab, style()->standardIcon(QStyle::SP_ArrowDown), QString::fromUtf8("下载"));
  pages->addTab(stationTab, style()->standardIcon(QStyle::SP_DriveNetIcon), QString::fromUtf8("基站"));
}

void TMainForm::SetListStyle(int style) {
  const QList<QAction*> actions = listMenu->actions();
  for (int i = 0; i < 4; ++i) actions[i]->setChecked(i == style);
  // Filled at once so the table is not stale until the first 2 s tick.
  if (style == 3) {
    monitorStack->setCurrentWidget(healthTable);
    RefreshHealth();
    healthTimer_.start();
    return;
  }
  healthTimer_.stop();
  monitorStack->setCurrentWidget(ListView1);
  // Set before ShowItemTexts, which reads it to decide on the 关机 suffix.
  detailsShown_ = style == 2;
  if (style == 2) {
    ListView1->setViewMode(QListView::ListMode);
    ListView1->setIconSize(QSize(16, 16));
    // Each call adds one more "关机" to every item, as the original view did.
    ++detailsCalls_;
    ShowItemTexts();
    return;
  }
  ListView1->setViewMode(QListView::IconMode);
  // Style 0 is large icons, 1 small.
  ListView1->setIconSize(style == 0 ? QSize(32, 32) : QSize(16, 16));
  ShowItemTexts();
}

void TMainForm::ShowItemTexts() {
  // The "关机" sub-items belong to the details style: the icon styles show
  // the number and whether the terminal has said it is on.
  for (int i = 0; i < ListView1->count(); ++i) {
    QListWidgetItem* item = ListView1->item(i);
    // The first three characters are kept as the number and the rest is rebuilt: an item marked
    // on, in details after two details calls, reads "012  开机  关机  关机".
    QString text = item->text().left(3);
    if (item->data(kOnRole).toBool()) text += QString::fromUtf8("  开机");
    if (detailsShown_) text += QString::fromUtf8("  关机").repeated(detailsCalls_);
    item->setText(text);
  }
}

void TMainForm::AddTerminals(const std::vector<std::string>& numbers, const QString& portName) {
  // Each call adds one checked entry under 查看串口; nothing is connected to it here.
  QAction* port = portMenu->addAction(portName);
  port->setCheckable(true);
  port->setChecked(true);
  // Every new item starts with the off icon until MarkTerminalOn changes it.
  QIcon off = style()->standardIcon(QStyle::SP_DialogNoButton);
  for (const auto& number : numbers) {
    QString text = QString::fromStdString(number);
    ListView1->addItem(new QListWidgetItem(off, text));
    int row = healthTable->rowCount();
    healthTable->insertRow(row);
    healthTable->setItem(row, 0, new QTableWidgetItem(text));
    // Empty items are placed so RefreshHealth can read every cell without a null check.
    for (int column = 1; column < 6; ++column) healthTable->setItem(row, column, new QTableWidgetItem);
  }
  testTab->AddTerminals(numbers);
  downloadTab->AddTerminals(numbers);
}

void TMainForm::RefreshHealth() {
  const DorvikHealth& health = Health();
  int64_t now = UnixNowMs();
  // While the station's line is lost no terminal can be heard: every row
  // says so in red.
  bool lineLost = health.station.up.Get() == 0;
  // A default brush clears the red once the line is back.
  QBrush background = lineLost ? QBrush(QColor(255, 205, 205)) : QBrush();
  for (int row = 0; row < healthTable->rowCount(); ++row) {
    // Column 0 is parsed as an int, so "012" looks up terminal 12.
    const TerminalHealth& t = TerminalHealthOf(healthTable->item(row, 0)->text().toInt());
    int64_t heard = t.lastHeardUnixMs.Get();
    // Seconds are whole and rounded down, and clamped at zero if the clock has gone back: 2500 ms
    // since last heard shows "2 秒前"; a zero stamp shows 从未.
    QString texts[5] = {QString::number(t.polls.Get()), QString::number(t.heard.Get()), QString::number(t.requests.Get()),
                        QString::number(t.repliesSent.Get()),
                        heard > 0 ? QString::fromUtf8("%1 秒前").arg(std::max<int64_t>(0, (now - heard) / 1000))
                                  : QString::fromUtf8("从未")};
    for (int column = 1; column < 6; ++column) {
      QTableWidgetItem* item = healthTable->item(row, column);
      // Unchanged texts are left alone on each tick.
      if (item->text() != texts[column - 1]) item->setText(texts[column - 1]);
    }
    for (int column = 0; column < 6; ++column) healthTable->item(row, column)->setBackground(background);
  }
}

void TMainForm::MarkTerminalOn(const QString& number) {
  for (int i = 0; i < ListView1->count(); ++i) {
    QListWidgetItem* item = ListView1->item(i);
    // Only the first item whose first three characters match is marked; an unknown number changes
    // nothing.
    if (item->text().left(3) != number) continue;
    item->setIcon(style()->standardIcon(QStyle::SP_DialogYesButton));
    item->setToolTip(QString::fromUtf8("开机"));
    // Kept as item data so the 开机 text survives the rebuild in ShowItemTexts.
    item->setData(kOnRole, true);
    ShowItemTexts();
    return;
  }
}

void TMainForm::PlaceOnScreen() {
  // Centred on the window's current screen first; PlaceForDemonstration comes after it.
  if (auto* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());
  platform::PlaceForDemonstration(*this, "DORVIK_DEMO_PLACE");
}

void TMainForm::ShowWindow() {
  showNormal();
  PlaceOnScreen();
  pages->setCurrentIndex(2);
  raise();
  activateWindow();
}

void TMainForm::closeEvent(QCloseEvent* event) {
  // The window is never closed here; hiding it is left to whoever handles hideRequested.
  event->ignore();
  emit hideRequested();
}

}  // namespace dorvik
