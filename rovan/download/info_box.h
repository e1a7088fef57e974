#pragma once
// The operator's information box of the pages: never modal, since a
// restaurant's link must not stop for a box nobody reads.
#include <QMessageBox>

namespace rovan {

inline void ShowInfoBox(QWidget* parent, const QString& text, const QString& caption) {
  auto* box = new QMessageBox(QMessageBox::Information, caption, text, QMessageBox::Ok, parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->show();
}

}  // namespace rovan
