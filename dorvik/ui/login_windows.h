#pragma once
// TForm2, the login window that keeps the main window unusable until an
// operator has logged in, and TForm1, the administrator-password window.
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <functional>

namespace dorvik {

class TForm2 : public QDialog {
  Q_OBJECT

 public:
  explicit TForm2(QWidget* parent = nullptr);
  void EmptyFields();

  QLineEdit* Edit1;  // user name
  QLineEdit* Edit2;  // password
  QPushButton* Button1;
  QPushButton* Button2;

 signals:
  void loginRequested(const QString& user, const QString& password);
  void exitRequested();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
};

class TForm1 : public QDialog {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* parent = nullptr);

  QLineEdit* Edit1;
  QPushButton* BitBtn1;

 signals:
  void saveRequested(const QString& password);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace dorvik
