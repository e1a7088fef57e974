#include "rovan/login/login_window.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <cmath>

#include "platform/cp936.h"
#include "platform/exchange_files.h"
#include "platform/host_messages.h"

namespace rovan {

namespace {
// A key and a lock: the picture when there is no animation to play.
QPixmap LoginPicture() {
  QPixmap picture(64, 64);
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(60, 60, 60), 2));
  painter.setBrush(QColor(230, 180, 60));
  painter.drawRoundedRect(QRectF(14, 28, 36, 28), 4, 4);
  painter.setBrush(Qt::NoBrush);
  painter.drawArc(QRectF(20, 8, 24, 36), 0, 180 * 16);
  painter.drawLine(QPointF(20, 26), QPointF(20, 28));
  painter.drawLine(QPointF(44, 26), QPointF(44, 28));
  painter.setBrush(QColor(60, 60, 60));
  painter.drawEllipse(QRectF(29, 36, 6, 6));
  painter.drawRect(QRectF(31, 40, 2, 8));
  return picture;
}
}  // namespace

Tlogin::Tlogin(IHostNotifier& host, ExchangeFolder folder, const std::string& programFolder, QWidget* parent)
    : QDialog(parent), host_(host), folder_(std::move(folder)) {
  setObjectName("Tlogin");
  setWindowTitle(QString::fromUtf8("请登录："));
  // A caption, but no caption buttons: only an answer or Bit_exit ends it.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  setFixedSize(300, 150);
  showMessage = [this](const QString& text, const QString& caption) {
    auto* box = new QMessageBox(QMessageBox::Information, caption, text, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
  };

  Animate1 = new QLabel(this);
  Animate1->setObjectName("Animate1");
  Animate1->setGeometry(12, 16, 64, 64);
  Animate1->setAlignment(Qt::AlignCenter);
  // animate.AVI plays when this machine can read it as an animation; a
  // real AVI cannot be, and the window shows its own picture instead.
  if (auto path = platform::FindFile(programFolder, "animate.AVI")) {
    auto movie = std::make_unique<QMovie>(QString::fromStdString(*path));
    if (movie->isValid()) animation_ = std::move(movie);
  }
  if (animation_) {
    Animate1->setMovie(animation_.get());
  } else {
    Animate1->setPixmap(LoginPicture());
  }

  auto* numberLabel = new QLabel(QString::fromUtf8("操作员："), this);
  numberLabel->setGeometry(90, 18, 64, 24);
  com_gh = new QLineEdit(this);
  com_gh->setObjectName("com_gh");
  com_gh->setGeometry(156, 18, 128, 24);
  com_gh->setMaxLength(4);
  com_gh->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,4}"), com_gh));
  auto* passLabel = new QLabel(QString::fromUtf8("密码："), this);
  passLabel->setGeometry(90, 54, 64, 24);
  pass = new QLineEdit(this);
  pass->setObjectName("pass");
  pass->setGeometry(156, 54, 128, 24);
  pass->setMaxLength(8);
  pass->setEchoMode(QLineEdit::Password);
  pass->setStyleSheet("lineedit-password-character: 42;");  // shown as "*"

  Bit_ok = new QPushButton(QString::fromUtf8("确定"), this);
  Bit_ok->setObjectName("Bit_ok");
  Bit_ok->setGeometry(120, 104, 76, 30);
  Bit_exit = new QPushButton(QString::fromUtf8("退出"), this);
  Bit_exit->setObjectName("Bit_exit");
  Bit_exit->setGeometry(208, 104, 76, 30);
  Bit_xg = new QPushButton(QString::fromUtf8("改密码"), this);
  Bit_xg->setObjectName("Bit_xg");
  Bit_xg->setGeometry(32, 104, 76, 30);
  // Rovan never changes passwords: the button stays hidden and OK moves
  // 35 pixels towards where it was.
  Bit_xg->hide();
  Bit_ok->move(Bit_ok->x() - 35, Bit_ok->y());
  for (QPushButton* button : {Bit_ok, Bit_exit, Bit_xg}) button->setAutoDefault(false);

  connect(com_gh, &QLineEdit::returnPressed, pass, [this] { pass->setFocus(); });
  connect(pass, &QLineEdit::returnPressed, this, [this] { LoginViaHost(); });
  connect(Bit_ok, &QPushButton::clicked, this, [this] { LoginViaHost(); });
  connect(Bit_exit, &QPushButton::clicked, this, [this] {
    closing_ = true;
    limit_.stop();
    reject();
    emit exitRequested();
  });
  limit_.setSingleShot(true);
  // A coarse timer may fire up to 5 % early: an answer at 1.95 s would be
  // refused.
  limit_.setTimerType(Qt::PreciseTimer);
  connect(&limit_, &QTimer::timeout, this, [this] { CheckAnswerLimit(); });
}

void Tlogin::LoginViaHost() {
  if (waiting_) return;  // one answer awaited at a time
  Bit_ok->setEnabled(false);
  // Every exchange file is CP936, the password included.
  std::string line = LoginRequestLine(platform::Utf8ToCp936(com_gh->text().toStdString()),
                                      platform::Utf8ToCp936(pass->text().toStdString()));
  try {
    // Without the new DL.Txt the host would judge the previous operator's
    // line: nothing is posted then, and the operator is told why.
    if (!folder_.SaveList({line}, kLoginFile)) {
      Bit_ok->setEnabled(true);
      showMessage(QString::fromUtf8("DL.Txt 不能写入！"), QString::fromUtf8("错误"));
      return;
    }
    folder_.Delete(kOldLoginAnswerFile);
  } catch (const std::exception& error) {
    Bit_ok->setEnabled(true);
    showMessage(QString::fromStdString(error.what()), QString::fromUtf8("错误"));
    return;
  }
  host_.PostToHost(platform::kWmHost, 0, kLoginHostMessage);
  state_ = LoginState::Awaited;
  waiting_ = true;
  requestedAtMs_ = clock->NowMs();
  limit_.start(answerLimitMs);
}

void Tlogin::CheckAnswerLimit() {
  if (!waiting_) return;
  double left = answerLimitMs - (clock->NowMs() - requestedAtMs_);
  if (left > 0) {
    limit_.start(static_cast<int>(std::ceil(left)));
    return;
  }
  Settle(LoginState::Refused);
}

void Tlogin::ReadLoginAnswer() {
  if (!waiting_) return;
  LoginState state = rovan::ReadLoginAnswer(folder_);
  if (state != LoginState::Awaited) Settle(state);
}

void Tlogin::Settle(LoginState state) {
  limit_.stop();
  waiting_ = false;
  state_ = state;
  Bit_ok->setEnabled(true);
  if (state == LoginState::Accepted) {
    closing_ = true;
    accept();
  } else {
    showMessage(QString::fromUtf8("密码错误!"), QString::fromUtf8("提示"));
  }
}

void Tlogin::closeEvent(QCloseEvent* event) {
  // Alt+F4 and the window manager's close: swallowed.
  if (!closing_) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

void Tlogin::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape || (event->key() == Qt::Key_F4 && (event->modifiers() & Qt::AltModifier))) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

void Tlogin::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (animation_) animation_->start();
  if (!raisedOnce_) {
    raisedOnce_ = true;
    raise();
  }
}

}  // namespace rovan
