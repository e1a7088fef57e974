#include "rovan/hub/main_window.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QScreen>
#include <QStyle>
#include <QTabBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindowStateChangeEvent>

#include "platform/qt/demo_placement.h"
#include "rovan/hub/lock_icon.h"

namespace rovan {

namespace {
constexpr int kPageButtonWidth = 56;
constexpr int kPageButtonHeight = 55;
constexpr int kProgramRestoreMs = 500;
}  // namespace

TMainFrm::TMainFrm() {
  setObjectName("MainFrm");
  setWindowTitle(QString::fromUtf8(kProgramTitle));
  // Single border, no close box: only the host closes Rovan.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint);
  setFixedSize(631, 462);

  PControl = new QTabWidget(this);
  PControl->setObjectName("PControl");
  PControl->setIconSize(QSize(40, 40));
  PControl->tabBar()->setStyleSheet(
      QString("QTabBar::tab { width: %1px; height: %2px; }").arg(kPageButtonWidth).arg(kPageButtonHeight));
  tsSsjk = new TMonitorPage;
  tsCs = new TTestPage;
  tsUnload = new TDownloadPage;
  // Pictures only: monitoring, link test, download.
  PControl->addTab(tsSsjk, style()->standardIcon(QStyle::SP_ComputerIcon), QString());
  PControl->addTab(tsCs, style()->standardIcon(QStyle::SP_BrowserReload), QString());
  PControl->addTab(tsUnload, style()->standardIcon(QStyle::SP_ArrowDown), QString());
  PControl->setGeometry(0, 0, 631, 462 - 22);

  Panl_Top = new QWidget(this);
  Panl_Top->setObjectName("Panl_Top");
  int left = PControl->count() * kPageButtonWidth + 10;
  Panl_Top->setGeometry(left, 0, 631 - left, kPageButtonHeight);
  auto* top = new QHBoxLayout(Panl_Top);
  captionLabel = new QLabel(QString::fromUtf8("点菜机管理"), Panl_Top);
  QFont big = captionLabel->font();
  big.setPointSize(16);
  big.setBold(true);
  captionLabel->setFont(big);
  SB_Login = new QToolButton(Panl_Top);
  SB_Login->setObjectName("SB_Login");
  SB_Login->setIcon(LockIcon());
  SB_Login->setToolTip(QString::fromUtf8("锁定"));
  SB_Login->setIconSize(QSize(32, 32));
  SB_Login->setAutoRaise(true);
  top->addStretch();
  top->addWidget(captionLabel);
  top->addWidget(SB_Login);
  connect(SB_Login, &QToolButton::clicked, this, &TMainFrm::hideToTrayRequested);

  auto* status = new QWidget(this);
  status->setObjectName("StatusBar");
  status->setGeometry(0, 462 - 22, 631, 22);
  auto* row = new QHBoxLayout(status);
  row->setContentsMargins(2, 0, 2, 0);
  row->setSpacing(2);
  const int widths[3] = {170, 460, 50};
  for (int i = 0; i < 3; ++i) {
    statusPanels[i] = new QLabel(status);
    statusPanels[i]->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    statusPanels[i]->setFixedWidth(widths[i]);
    row->addWidget(statusPanels[i]);
  }
  row->addStretch();
  PControl->setCurrentWidget(tsSsjk);
}

void TMainFrm::ShowWindow() {
  // Restored by the program (host message 12, a login): no login asked.
  // The window system may report the change more than once, a little later.
  programRestore_ = QDeadlineTimer(kProgramRestoreMs);
  if (!shown_) {
    shown_ = true;
    // Centred on the screen, as the window first appears.
    if (auto* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());
    platform::PlaceForDemonstration(*this, "ROVAN_DEMO_PLACE");
  }
  showNormal();
  raise();
  activateWindow();
}

void TMainFrm::MinimiseToTaskBar() {
  if (!shown_) {
    shown_ = true;
    if (auto* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());
    platform::PlaceForDemonstration(*this, "ROVAN_DEMO_PLACE");
  }
  showMinimized();
}

void TMainFrm::ShowDownloadPage() {
  ShowWindow();
  PControl->setCurrentWidget(tsUnload);
}

void TMainFrm::SetStatusPanel(int panel, const QString& text) {
  if (panel >= 0 && panel < 3) statusPanels[panel]->setText(text);
}

void TMainFrm::changeEvent(QEvent* event) {
  if (taskBarMode_ && event->type() == QEvent::WindowStateChange) {
    auto* change = static_cast<QWindowStateChangeEvent*>(event);
    if ((change->oldState() & Qt::WindowMinimized) && !isMinimized()) {
      if (programRestore_.hasExpired()) {
        // The operator brought it back from the task bar: the same path as
        // a tray click.
        QTimer::singleShot(0, this, [this] { emit restoreRequested(); });
      }
    }
    QWidget::changeEvent(event);
    return;
  }
  if (event->type() == QEvent::WindowStateChange && isMinimized() && isVisible() && !minimisePending_) {
    // Never shown minimised: a minimise sends the window to the tray. The
    // window system may report the change more than once, so it is handled
    // once, after the events of this change are through.
    minimisePending_ = true;
    QTimer::singleShot(0, this, [this] {
      minimisePending_ = false;
      setWindowState(windowState() & ~Qt::WindowMinimized);
      emit hideToTrayRequested();
    });
  }
  QWidget::changeEvent(event);
}

void TMainFrm::closeEvent(QCloseEvent* event) {
  // The window manager's close only hides; Rovan ends when the host says so.
  event->ignore();
  emit hideToTrayRequested();
}

}  // namespace rovan
