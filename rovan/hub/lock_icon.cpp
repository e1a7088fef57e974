/*
 * Paints a closed padlock with Qt at 16, 24, 32 and 48 pixels and gathers the images into one
 * QIcon, so each use can take a matching size.
 */
#include "rovan/hub/lock_icon.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>

namespace rovan {

namespace {
QImage DrawLock(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // Scaling by size/32 lets every coordinate below be given once; at 48 pixels one unit is 1.5
  // pixels.
  painter.scale(size / 32.0, size / 32.0);  // drawn on a 32-unit grid
  // The shackle, closed into the body.
  painter.setPen(QPen(QColor(90, 90, 100), 3.2, Qt::SolidLine, Qt::RoundCap));
  painter.setBrush(Qt::NoBrush);
  QPainterPath shackle;
  shackle.moveTo(10, 15);
  shackle.lineTo(10, 10);
  // The arc runs from its left point (180 degrees) clockwise over the top to its right point,
  // joining the two legs at x 10 and 22.
  shackle.arcTo(QRectF(10, 3, 12, 14), 180, -180);
  shackle.lineTo(22, 15);
  painter.drawPath(shackle);
  // The body with its keyhole.
  QLinearGradient brass(0, 14, 0, 30);
  brass.setColorAt(0, QColor(245, 200, 80));
  brass.setColorAt(1, QColor(200, 140, 30));
  painter.setPen(QPen(QColor(130, 90, 20), 1.2));
  painter.setBrush(brass);
  painter.drawRoundedRect(QRectF(6, 14, 20, 16), 3, 3);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(70, 50, 20));
  painter.drawEllipse(QRectF(14, 18.5, 4, 4));
  painter.drawRect(QRectF(15.2, 21, 1.6, 5));
  return image;
}
}  // namespace

QIcon LockIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48}) icon.addPixmap(QPixmap::fromImage(DrawLock(size)));
  return icon;
}

}  // namespace rovan
