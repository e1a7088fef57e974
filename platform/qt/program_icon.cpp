/*
 * Paints the icon with QPainter on a 64-unit grid scaled to the requested size, so every size
 * shows the same shapes, and bundles eight sizes into one QIcon.
 */
#include "platform/qt/program_icon.h"

#include <QPainter>
#include <QPainterPath>

namespace platform {

QImage DrawProgramIcon(int size, const QColor& tile) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(size / 64.0, size / 64.0);  // drawn on a 64-unit grid

  painter.setPen(Qt::NoPen);
  painter.setBrush(tile);
  // The tile leaves a transparent margin of 2 units on each side.
  painter.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);

  // The handheld: body, screen and keys.
  painter.setBrush(Qt::white);
  painter.drawRoundedRect(QRectF(12, 24, 22, 34), 4, 4);
  // The screen is darker and the keys lighter than the tile, so both shades follow the program's
  // colour.
  painter.setBrush(tile.darker(160));
  painter.drawRect(QRectF(15, 28, 16, 10));
  painter.setBrush(tile.lighter(130));
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) painter.drawRect(QRectF(15.5 + column * 5.5, 41 + row * 5, 4, 3.5));
  }
  // Its aerial and the waves it sends.
  painter.setBrush(Qt::white);
  painter.drawRect(QRectF(27, 16, 3, 9));
  QPen wave(Qt::white, 3.2, Qt::SolidLine, Qt::RoundCap);
  painter.setPen(wave);
  painter.setBrush(Qt::NoBrush);
  for (int ring = 1; ring <= 3; ++ring) {
    double r = 3.0 + 5.0 * ring;
    // Rings of radius 8, 13 and 18 centred on the aerial's top at (28.5, 17). Qt counts angles in
    // sixteenths of a degree, so each arc starts 10 degrees below the rightward horizontal and
    // sweeps 80 degrees, ending 70 degrees above it.
    painter.drawArc(QRectF(28.5 - r, 17 - r, 2 * r, 2 * r), -10 * 16, 80 * 16);
  }
  return image;
}

QIcon ProgramIcon(const QColor& tile) {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) icon.addPixmap(QPixmap::fromImage(DrawProgramIcon(size, tile)));
  return icon;
}

}  // namespace platform
