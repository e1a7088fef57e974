#include "dorvik/ui/main_form.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

namespace dorvik {

namespace {

}  // namespace

TMainForm::TMainForm() {
  setObjectName("MainForm");
  setWindowTitle(QString::fromUtf8(kDorvikTitle));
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
  monitorLayout->addWidget(ListView1);
  monitorLayout->addWidget(lineState);
  monitorLayout->addWidget(diagnostic);
  listMenu = new QMenu(this);
  QAction* large = listMenu->addAction(QString::fromUtf8("大图标"));
  QAction* small = listMenu->addAction(QString::fromUtf8("小图标"));
  QAction* detail = listMenu->addAction(QString::fromUtf8("详细信息"));
  for (QAction* action : {large, small, detail}) action->setCheckable(true);
  large->setChecked(true);
  connect(large, &QAction::triggered, this, [this] { SetListStyle(0); });
  connect(small, &QAction::triggered, this, [this] { SetListStyle(1); });
  connect(detail, &QAction::triggered, this, [this] { SetListStyle(2); });
  portMenu = listMenu->addMenu(QString::fromUtf8("查看串口"));
  connect(ListView1, &QListWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { listMenu->popup(ListView1->viewport()->mapToGlobal(at)); });

  testTab = new TTestTab;
  downloadTab = new TDownloadTab;

  stationTab = new TStationTab;

  pages->addTab(monitor, style()->standardIcon(QStyle::SP_ComputerIcon), QString::fromUtf8("监测"));
  pages->addTab(testTab, style()->standardIcon(QStyle::SP_BrowserReload), QString::fromUtf8("测试"));
  pages->addTab(downloadTab, style()->standardIcon(QStyle::SP_ArrowDown), QString::fromUtf8("下载"));
  pages->addTab(stationTab, style()->standardIcon(QStyle::SP_DriveNetIcon), QString::fromUtf8("基站"));
}

void TMainForm::SetListStyle(int style) {
  const QList<QAction*> actions = listMenu->actions();
  for (int i = 0; i < 3; ++i) actions[i]->setChecked(i == style);
  if (style == 2) {
    ListView1->setViewMode(QListView::ListMode);
    ListView1->setIconSize(QSize(16, 16));
    // Each call adds one more "关机" to every item, as the original view did.
    for (int i = 0; i < ListView1->count(); ++i) {
      QListWidgetItem* item = ListView1->item(i);
      item->setText(item->text() + QString::fromUtf8("  关机"));
    }
    return;
  }
  ListView1->setViewMode(QListView::IconMode);
  ListView1->setIconSize(style == 0 ? QSize(32, 32) : QSize(16, 16));
}

void TMainForm::AddTerminals(const std::vector<std::string>& numbers, const QString& portName) {
  QAction* port = portMenu->addAction(portName);
  port->setCheckable(true);
  port->setChecked(true);
  QIcon off = style()->standardIcon(QStyle::SP_DialogNoButton);
  for (const auto& number : numbers) {
    QString text = QString::fromStdString(number);
    ListView1->addItem(new QListWidgetItem(off, text));
  }
  testTab->AddTerminals(numbers);
  downloadTab->AddTerminals(numbers);
}

void TMainForm::MarkTerminalOn(const QString& number) {
  for (int i = 0; i < ListView1->count(); ++i) {
    QListWidgetItem* item = ListView1->item(i);
    if (item->text().left(3) != number) continue;
    item->setIcon(style()->standardIcon(QStyle::SP_DialogYesButton));
    item->setToolTip(QString::fromUtf8("开机"));
    item->setText(number + QString::fromUtf8("  开机"));
    return;
  }
}

void TMainForm::ShowWindow() {
  showNormal();
  if (auto* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());
  pages->setCurrentIndex(2);
  raise();
  activateWindow();
}

void TMainForm::closeEvent(QCloseEvent* event) {
  event->ignore();
  emit hideRequested();
}

}  // namespace dorvik
