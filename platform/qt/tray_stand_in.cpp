/*
 * A frameless, always-on-top 56-pixel tile that paints the icon, sets its position by slot each
 * time it is shown, and emits activated on a left click.
 */
#include "platform/qt/tray_stand_in.h"

#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

namespace platform {

namespace {
constexpr int kTileSize = 56;
constexpr int kMargin = 8;
}  // namespace

TrayStandIn::TrayStandIn(const QIcon& icon, const QString& tip, int slot) : icon_(icon), slot_(slot) {
  setObjectName("TrayStandIn");
  setWindowTitle(tip);
  setToolTip(tip);
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
  setFixedSize(kTileSize, kTileSize);
  setCursor(Qt::PointingHandCursor);
}

void TrayStandIn::mouseReleaseEvent(QMouseEvent* event) {
  // Only a release inside the tile counts, so pressing and then dragging off it cancels the click.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit activated();
}

void TrayStandIn::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().color(QPalette::Window));
  painter.setPen(palette().color(QPalette::Mid));
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
  icon_.paint(&painter, rect().adjusted(4, 4, -4, -4));
}

void TrayStandIn::showEvent(QShowEvent* event) {
  if (QScreen* screen = this->screen()) {
    QRect area = screen->availableGeometry();
    // Slot 1 on a screen whose available right edge is 1919 gives 1919 - 8 - 112 - 8 + 1 = 1792,
    // so the tile spans 1792 to 1847. Slot 0's tile starts at 1856, 8 pixels to its right.
    move(area.right() - kMargin - (slot_ + 1) * kTileSize - slot_ * kMargin + 1, area.bottom() - kMargin - kTileSize + 1);
  }
  QWidget::showEvent(event);
  raise();
}

}  // namespace platform
