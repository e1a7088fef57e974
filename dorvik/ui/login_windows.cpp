/*
 * Two fixed-size dialogs that only collect text and hand it on by signal. TForm2 is frameless and
 * paints its own sky background; Return in the user name moves to the password, and Return there
 * or Button1 emits loginRequested with both fields as typed, while Button2 emits exitRequested and
 * Escape is swallowed. TForm1 limits its field to 8 characters and emits saveRequested on Return
 * or BitBtn1. Neither dialog checks the text; whoever receives the signals decides.
 */
#include "dorvik/ui/login_windows.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPainter>

namespace dorvik {

TForm2::TForm2(QWidget* parent) : QDialog(parent) {
  setObjectName("Form2");
  setWindowTitle(QString::fromUtf8("登录"));
  // Without a title bar the window has no close button of its own.
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  setFixedSize(311, 167);
  auto* user = new QLabel(QString::fromUtf8("用户名："), this);
  user->setGeometry(70, 40, 70, 24);
  Edit1 = new QLineEdit(this);
  Edit1->setObjectName("Edit1");
  Edit1->setGeometry(140, 40, 140, 24);
  auto* password = new QLabel(QString::fromUtf8("密    码："), this);
  password->setGeometry(70, 76, 70, 24);
  Edit2 = new QLineEdit(this);
  Edit2->setObjectName("Edit2");
  Edit2->setGeometry(140, 76, 140, 24);
  Edit2->setEchoMode(QLineEdit::Password);
  Edit2->setStyleSheet("lineedit-password-character: 42;");  // shown as "*"
  Button1 = new QPushButton(QString::fromUtf8("登   录"), this);
  Button1->setObjectName("Button1");
  Button1->setGeometry(110, 122, 80, 28);
  Button2 = new QPushButton(QString::fromUtf8("退    出"), this);
  Button2->setObjectName("Button2");
  Button2->setGeometry(200, 122, 80, 28);
  // Auto-default buttons would also be clicked by Return in an edit, so Return in Edit2 would send
  // the login twice and Return in Edit1 would log in instead of moving on.
  for (QPushButton* button : {Button1, Button2}) button->setAutoDefault(false);
  auto login = [this] { emit loginRequested(Edit1->text(), Edit2->text()); };
  connect(Edit1, &QLineEdit::returnPressed, this, [this] { Edit2->setFocus(); });
  connect(Edit2, &QLineEdit::returnPressed, this, login);
  connect(Button1, &QPushButton::clicked, this, login);
  connect(Button2, &QPushButton::clicked, this, &TForm2::exitRequested);
}

void TForm2::EmptyFields() {
  Edit1->clear();
  Edit2->clear();
  // Focus returns to the user name so a refused login can be retyped from the start.
  Edit1->setFocus();
}

void TForm2::paintEvent(QPaintEvent*) {
  // Our own picture filling the window: a pale sky with the program's name.
  QPainter painter(this);
  QLinearGradient sky(0, 0, 0, height());
  sky.setColorAt(0, QColor(210, 230, 250));
  sky.setColorAt(1, QColor(245, 250, 255));
  painter.fillRect(rect(), sky);
  painter.setPen(QColor(90, 110, 140));
  // The frame is drawn one pixel inside so its right and bottom edges stay visible.
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
  QFont title = font();
  title.setBold(true);
  title.setPointSize(11);
  painter.setFont(title);
  painter.drawText(QRect(0, 8, width(), 24), Qt::AlignCenter, QString::fromUtf8("无线点菜机管理  登录"));
}

void TForm2::keyPressEvent(QKeyEvent* event) {
  // Escape would close the dialog without a login.
  if (event->key() == Qt::Key_Escape) return;
  QDialog::keyPressEvent(event);
}

TForm1::TForm1(QWidget* parent) : QDialog(parent) {
  setObjectName("Form1");
  setWindowTitle(QString::fromUtf8("修改管理员密码"));
  setFixedSize(273, 171);
  auto* ask = new QLabel(QString::fromUtf8("请输入要设置的点菜器的管理员密码："), this);
  ask->setGeometry(14, 16, 250, 22);
  auto* rule = new QLabel(QString::fromUtf8("（0～９中的最多８位数字）"), this);
  rule->setGeometry(14, 40, 250, 22);
  Edit1 = new QLineEdit(this);
  Edit1->setObjectName("Edit1");
  Edit1->setGeometry(60, 72, 150, 24);
  // Eight matches the width AdministratorPasswordLine pads to; only the length is limited here.
  Edit1->setMaxLength(8);
  BitBtn1 = new QPushButton(QString::fromUtf8("修改并保存"), this);
  BitBtn1->setObjectName("BitBtn1");
  BitBtn1->setGeometry(80, 118, 110, 30);
  BitBtn1->setAutoDefault(false);
  auto save = [this] { emit saveRequested(Edit1->text()); };
  connect(Edit1, &QLineEdit::returnPressed, this, save);
  connect(BitBtn1, &QPushButton::clicked, this, save);
}

void TForm1::paintEvent(QPaintEvent*) {
  // The info-background colour, with a small key as the picture.
  QPainter painter(this);
  painter.fillRect(rect(), palette().color(QPalette::ToolTipBase));
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(120, 90, 20), 2));
  // A ring and a shaft with one tooth, drawn left of Edit1.
  painter.drawEllipse(QRectF(18, 74, 16, 16));
  painter.drawLine(QPointF(34, 82), QPointF(50, 82));
  painter.drawLine(QPointF(46, 82), QPointF(46, 88));
}

}  // namespace dorvik
