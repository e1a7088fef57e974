#pragma once
// Stands in for the notification-area icon where a display has none and no
// window manager either: a small tile with the program's icon in a corner of
// the screen, always above the other windows. A click on it does what a
// click on the icon would.
#include <QIcon>
#include <QWidget>

namespace platform {

class TrayStandIn : public QWidget {
  Q_OBJECT

 public:
  // `slot` 0 is the screen's bottom-right corner, 1 the place left of it,
  // and so on, so that two programs on one screen do not cover each other.
  TrayStandIn(const QIcon& icon, const QString& tip, int slot);

 signals:
  void activated();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  QIcon icon_;
  int slot_;
};

}  // namespace platform
