#pragma once
// Where a demonstration puts a main window: two programs on one screen side
// by side rather than both in the middle. Header-only, for the windows'
// libraries. Without the variable the window stays where it was put.
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <string>

namespace platform {

// `variable` holds "left" or "right": the window is centred in that half of
// its screen.
inline void PlaceForDemonstration(QWidget& window, const char* variable) {
  const char* side = std::getenv(variable);
  QScreen* screen = window.screen();
  if (side == nullptr || screen == nullptr) return;
  QRect area = screen->availableGeometry();
  QRect half(area.x(), area.y(), area.width() / 2, area.height());
  if (std::string(side) == "right") {
    half.moveLeft(area.x() + area.width() / 2);
  } else if (std::string(side) != "left") {
    return;
  }
  // Kept whole on the screen where a half is narrower than the window.
  QSize frame = window.frameGeometry().size();
  int x = std::clamp(half.center().x() - frame.width() / 2, area.left(), std::max(area.left(), area.right() + 1 - frame.width()));
  int y = std::max(area.top(), half.center().y() - frame.height() / 2);
  window.move(x, y);
}

}  // namespace platform
