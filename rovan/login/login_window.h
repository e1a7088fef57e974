#pragma once
// Tlogin: the operator logs in before working in the main window. Rovan
// hands number and password to the host and waits at most 2 s for its
// verdict; the event loop runs on meanwhile (a timer, never a spin).
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <memory>

#include "platform/clock.h"
#include "rovan/login/login_exchange.h"
#include "rovan/translation/trans_txt.h"

namespace rovan {

class Tlogin : public QDialog {
  Q_OBJECT

 public:
  Tlogin(IHostNotifier& host, ExchangeFolder folder, const std::string& programFolder, QWidget* parent = nullptr);

  // Bit_ok and Enter in pass.
  void LoginViaHost();
  // Window message 0x503: the host has answered (host message 10).
  void ReadLoginAnswer();
  // How the window tells the operator "密码错误!" (a box by default).
  std::function<void(const QString& text, const QString& caption)> showMessage;
  int answerLimitMs = kLoginAnswerLimitMs;
  // Where the time since the request is read (a virtual clock in tests).
  platform::Clock* clock = &platform::SystemClock();
  // The limit timer's step: a timer may fire a little before its time, so
  // the time read from the clock decides, and an early step waits again
  // for the rest.
  void CheckAnswerLimit();
  LoginState State() const { return state_; }
  bool Animated() const { return animation_ != nullptr; }

  QLineEdit* com_gh;
  QLineEdit* pass;
  QPushButton* Bit_ok;
  QPushButton* Bit_exit;
  QPushButton* Bit_xg;
  QLabel* Animate1;

 signals:
  // Bit_exit: the window has closed; the main window goes back to the tray.
  void exitRequested();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void Settle(LoginState state);

  IHostNotifier& host_;
  ExchangeFolder folder_;
  LoginState state_ = LoginState::Refused;
  bool waiting_ = false;
  bool closing_ = false;
  bool raisedOnce_ = false;
  double requestedAtMs_ = 0;
  QTimer limit_;
  std::unique_ptr<QMovie> animation_;
};

}  // namespace rovan
