#include "dorvik/ui/dorvik_app.h"

#include <QApplication>
#include <QGuiApplication>
#include <QDateTime>
#include <QFileDialog>
#include <QMessageBox>
#include <QStyle>
#include <QThread>
#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "dorvik/station/station_capture.h"
#include "dorvik/ui/login_files.h"
#include "dorvik/ui/startup_files.h"
#include "platform/base_folder.h"
#include "platform/clock.h"
#include "platform/qt/program_icon.h"
#include "platform/qt/window_manager.h"
#include "platform/cp936.h"
#include "platform/exchange_files.h"

namespace dorvik {

namespace {
bool Headless() { return QGuiApplication::platformName() == "offscreen" || QGuiApplication::platformName() == "minimal"; }
}  // namespace

DorvikApp::DorvikApp(std::optional<int64_t> hostWindow, std::string baseFolder)
    : hostWindow_(hostWindow),
      ownHandle_(getpid()),
      baseFolder_(std::move(baseFolder)),
      exchange_(platform::ExchangeFolder(baseFolder_)),
      logs_(exchange_) {}

DorvikApp::~DorvikApp() { Shutdown(); }

void DorvikApp::StartMetrics(const std::string& portName, const std::vector<int>& terminals) {
  DorvikHealth& health = Health();
  health.station.up.Set(line_ && line_->IsOpen() ? 1 : 0);
  for (int number : terminals) {
    if (number > 0 && number < 255) health.registered[static_cast<size_t>(number)].Set(1);
  }
  std::string error;
  metrics_ = StartDorvikMetrics(portName, error);
  if (metrics_) {
    std::cerr << "dorvik: link health for Prometheus on port " << metrics_->Port() << " (/metrics)" << std::endl;
  } else if (!error.empty()) {
    // Traced, and the rest of Dorvik runs without it.
    std::cerr << "dorvik: " << error << std::endl;
    logs_.Trace(error);
  }
}

void DorvikApp::Fail(const std::string& text, bool boxWithCaption, int exitCode) {
  std::cerr << "dorvik: " << text << std::endl;
  logs_.Trace(text);
  if (!Headless()) {
    QMessageBox box(boxWithCaption ? QMessageBox::Information : QMessageBox::NoIcon,
                    QString::fromUtf8(boxWithCaption ? "提示" : kDorvikTitle), QString::fromStdString(text));
    box.exec();
  }
  throw StartupFailure{exitCode};
}

void DorvikApp::Start() {
  logs_.Trace("101 启动");
  std::string error;
  socket_ = platform::HostMessageSocket::Bind(ownHandle_, error);
  if (!socket_) Fail("cannot receive host messages: " + error, false, 1);
  notifier_ = std::make_unique<QSocketNotifier>(socket_->Fd(), QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { OnHostReadable(); });

  if (hostWindow_) {
    logs_.Trace("通知接收句柄");
    if (platform::PostHostMessage(*hostWindow_, {platform::kWmHost, 0, ownHandle_})) logs_.Trace("接收句柄完毕");
  }

  window_ = std::make_unique<TMainForm>();
  connect(window_.get(), &TMainForm::hideRequested, this, [this] {
    logs_.Trace("125");
    logs_.Trace("1251");
    // Without a notification area the window waits in the task bar, or,
    // without a window manager, behind the tile standing in for the icon.
    if (taskBarMode_) {
      window_->showMinimized();
    } else {
      window_->hide();
      if (standIn_) standIn_->show();
    }
    logs_.Trace("12510");
    logs_.Trace("125 end");
  });

  StationFile station = ReadStationFile(exchange_);
  if (!station.check.ok) Fail(station.check.message, station.check.boxWithCaption, 1);

  std::string portName = "COM" + std::to_string(station.portDigit);
  platform::SerialOpenError openError;
  std::string detail;
  line_ = std::make_unique<SerialStationLine>(portName, platform::SerialLine::Open(portName, openError, detail));
  auto captureReport = [this](const std::string& text) { logs_.Trace(text); };
  capture_ = std::make_shared<platform::capture::CaptureSwitch>(captureReport);
  StartCaptureFromEnvironment(*capture_, portName, captureReport);
  window_->captureButton->Attach({capture_, "DORVIK", "dorvik", baseFolder_ + "/Capture", captureReport});
  line_->tap = StationTap(*capture_, portName);
  if (!line_->IsOpen()) {
    logs_.Trace(detail);
    Fail("com" + std::to_string(station.portDigit) + " not opend or thread not created.", false, 1);
  }
  platform::Clock& clock = platform::SystemClock();
  auto trace = [this](const std::string& text) { logs_.Trace(text); };
  receiver_ = std::make_unique<TRcvThread>(clock, ring_, state_, *this, *this, trace);
  outbox_ = std::make_unique<RequestOutbox>(exchange_, logs_, *receiver_, *this, *this, clock);
  outbox_->wake = [this] { ring_.Wake(); };
  requests_ = std::make_unique<RequestWriter>(logs_, *receiver_, *outbox_);
  receiver_->SetJoinFile(exchange_, "join.txt");
  reader_ = std::make_unique<StationPortReader>(*line_, ring_, trace);
  reader_->onQueued = [this] { receiver_->MarkAlive(); };
  reader_->onLineState = [this](bool working, const std::string& reason) { ShowLineState(working, reason); };
  sendThread_ = std::make_unique<TSendThread>(clock, *line_, state_, logs_, *this, exchange_);
  // The next request file is written only once the reply to the one the
  // host holds has been read and sent: the host may answer the next one at
  // once, into the same R1.txt.
  sendThread_->requestsHandedOver = [this] { return outbox_->Deliveries(); };
  sendThread_->claimReply = [this](const std::string& head, uint64_t handedOver) {
    return outbox_->ClaimReply(head, handedOver);
  };
  sendThread_->onReplySent = [this](uint64_t delivery) { outbox_->ReplySent(delivery); };
  downloadJobs_ = std::make_unique<DownloadJobs>(clock, sendThread_->Sender(), state_, *sendThread_, exchange_, *this);
  sendThread_->downloadJobs = [this](int job, int target) { downloadJobs_->Run(job, target); };
  jobs_ = std::make_unique<JobQueue>(*sendThread_);
  receiver_->SetJobPoster(jobs_.get());
  controller_ = std::make_unique<TComCtr>(*sendThread_, *receiver_, *sendThread_, clock);
  WireDownloadTab();
  WireStationTab();
  WireTestTab();
  loginTimer_.setInterval(500);
  connect(&loginTimer_, &QTimer::timeout, this, [this] { LoginTick(); });
  receiver_->Start();
  reader_->Start();
  sendThread_->Start();

  TerminalFile terminals = ReadTerminalFile(exchange_, station.stationId);
  if (!terminals.check.ok) Fail(terminals.check.message, terminals.check.boxWithCaption, 1);
  for (const auto& line : terminals.skipped) {
    logs_.Trace("点菜机.txt: line \"" + platform::Cp936ToUtf8(line) + "\" names no terminal 1..255; skipped");
  }
  terminals_ = terminals.numbers;
  window_->AddTerminals(terminals_, QString::fromStdString(station.portName));
  std::vector<int> numbers;
  for (const auto& number : terminals_) numbers.push_back(std::atoi(number.c_str()));
  for (int left : controller_->SetUpPollList(numbers)) {
    logs_.Trace("terminal " + std::to_string(left) + " not polled: the poll list holds 256 terminals");
  }
  controller_->Start(15);
  StartMetrics(station.portName, numbers);

  platform::DisplayKind display = platform::CurrentDisplay();
  guardWindows_ = display == platform::DisplayKind::Bare;
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_ = std::make_unique<QSystemTrayIcon>(platform::ProgramIcon(platform::kDorvikColour));
    tray_->setToolTip(QString::fromUtf8("无线点菜机管理软件"));
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::DoubleClick) OpenFromTray();
    });
    tray_->show();
  } else if (guardWindows_) {
    standIn_ = std::make_unique<platform::TrayStandIn>(platform::ProgramIcon(platform::kDorvikColour),
                                                       QString::fromUtf8("无线点菜机管理软件"), 1);
    connect(standIn_.get(), &platform::TrayStandIn::activated, this, [this] { OpenFromTray(); });
    standIn_->show();
  } else if (display == platform::DisplayKind::Managed) {
    // No notification area: the window stays reachable from the task bar,
    // and the login comes whenever it is restored.
    taskBarMode_ = true;
    window_->showMinimized();
    loginTimer_.start();
  }
  logs_.Trace("101 end");
}

bool DorvikApp::PostToHost(uint32_t message, int64_t wParam, int64_t lParam) {
  // In DEBUG mode Dorvik is its own host.
  return platform::PostHostMessage(hostWindow_ ? *hostWindow_ : ownHandle_, {message, wParam, lParam});
}

void DorvikApp::WriteRequest(const std::string& code, std::string_view data) { requests_->WriteRequest(code, data); }

int DorvikApp::ServicePending() { return requests_->ServicePending(); }

void DorvikApp::OnHostReadable() {
  auto messages = socket_->ReceiveAll([this](const std::string& text) {
    logs_.Trace("malformed host message dropped (" + std::to_string(text.size()) + " bytes)");
  });
  for (const auto& message : messages) Dispatch(message);
}

void DorvikApp::Dispatch(const platform::HostMessage& message) {
  if (shuttingDown_) {
    // Messages behind the close in the same batch (or after a signal): what
    // they would use is gone.
    logs_.Trace("host message " + platform::FormatHostMessage(message) + " ignored: Dorvik is ending");
    return;
  }
  if (message.message == platform::kWmClose) {
    Shutdown();
    // exit, not quit: quit first asks every window to close, and the main
    // window's close only hides it, which would cancel the end.
    QCoreApplication::exit(0);
    return;
  }
  if (message.message != platform::kWmHost) return;
  logs_.Trace("104");
  bool handedOn = false;
  switch (message.lParam) {
    case 0:
      handedOn = ShortMessageReady();
      break;
    case 1:
      ReplyReady();
      break;
    case 10:
      logs_.Trace("1043");
      LoginAnswered();
      break;
    case 11:
      window_->downloadTab->DownLoad();
      break;
    case 12:
      logs_.Trace("1045");
      ShowWindow();
      break;
    default:
      logs_.Trace("1047");
      break;
  }
  logs_.Trace("10461");
  if (!handedOn) logs_.Trace("104 end");  // as the system did: not after a short message went on
}

void DorvikApp::ReplyReady() {
  logs_.Trace("1046 收到回复");
  jobs_->PostJob(kJobNormalWork, 0);
  QThread::msleep(10);
  logs_.Trace("1049");
  controller_->ClearHoldOffs();
  logs_.Trace("1048");
}

bool DorvikApp::ShortMessageReady() {
  logs_.Trace("1042");
  auto lines = platform::ReadLines(exchange_, "DX.txt");
  if (!lines) {
    ShowMessage("没有生成短信文件，请检查！");
    return false;
  }
  std::string line = lines->empty() ? std::string() : lines->front();
  std::string sender = line.substr(0, 3), recipient = line.size() >= 7 ? line.substr(4, 3) : std::string();
  auto decimal = [](const std::string& text) {
    return text.size() == 3 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!decimal(sender) || !decimal(recipient)) {
    logs_.Trace("DX.txt: \"" + platform::Cp936ToUtf8(line) + "\" names no sender and recipient; nothing sent");
    return false;
  }
  if (std::find(terminals_.begin(), terminals_.end(), recipient) == terminals_.end()) return false;
  jobs_->PostJob(kJobMessageConfirm, std::atoi(sender.c_str()));
  // The job carries the line checked here: the host may write the next
  // message into DX.txt before the job runs.
  jobs_->PostJob(kJobMessageForward, std::atoi(recipient.c_str()), line);
  return true;
}

void DorvikApp::ShowWindow() {
  if (guardWindows_ && !loggedIn_) {
    // The host's show never puts the main window over the login.
    window_->pages->setCurrentIndex(2);
    AskLoginFirst();
  } else {
    window_->ShowWindow();
    window_->stationTab->RefreshStations();
    if (!loggedIn_) loginTimer_.start();
  }
  demo_.Shown(*window_->downloadTab, *window_->testTab);
}

void DorvikApp::OpenFromTray() {
  if (guardWindows_ && !loggedIn_) {
    AskLoginFirst();
    return;
  }
  if (standIn_) standIn_->hide();
  window_->ShowWindow();
  window_->stationTab->RefreshStations();
  if (!loggedIn_) loginTimer_.start();
}

void DorvikApp::AskLoginFirst() {
  showAfterLogin_ = true;
  if (standIn_) standIn_->hide();
  loginTimer_.start();
  LoginTick();
}

void DorvikApp::LoggedIn() {
  loggedIn_ = true;
  if (login_) login_->hide();
  if (showAfterLogin_) {
    showAfterLogin_ = false;
    window_->ShowWindow();
    window_->stationTab->RefreshStations();
  }
}

void DorvikApp::LoginTick() {
  if (loggedIn_) {
    loginTimer_.stop();
    if (login_) login_->hide();
    return;
  }
  if (login_ && login_->isVisible()) {
    if (!loginAsked_) demo_.LoginUp(*login_);
    return;
  }
  // Guarded, the login comes while the main window waits for it.
  bool wanted = guardWindows_ ? showAfterLogin_ : window_->isVisible() && !window_->isMinimized();
  if (!wanted) return;
  if (!login_) {
    login_ = std::make_unique<TForm2>(window_.get());
    connect(login_.get(), &TForm2::loginRequested, this, &DorvikApp::RequestLogin);
    connect(login_.get(), &TForm2::exitRequested, this, [this] {
      login_->hide();
      if (guardWindows_) {
        // Back behind the tile (or the icon) until asked again.
        showAfterLogin_ = false;
        loginTimer_.stop();
        window_->hide();
        if (standIn_) standIn_->show();
      } else {
        window_->showMinimized();
      }
    });
  }
  // Modal for the operator, without a nested event loop: host messages and
  // the station's calls go on.
  login_->setWindowModality(Qt::ApplicationModal);
  if (!window_->isVisible()) window_->PlaceOnScreen();
  login_->move(window_->geometry().center() - login_->rect().center());
  login_->show();
  login_->raise();
  demo_.LoginUp(*login_);
}

void DorvikApp::RequestLogin(const QString& user, const QString& password) {
  if (shuttingDown_) return;
  std::string line = LoginRequestLine(platform::Utf8ToCp936(user.toStdString()), platform::Utf8ToCp936(password.toStdString()));
  // No notice without a whole new file: the host would judge the last
  // login, or its own verdict.
  if (!platform::ReplaceLines(exchange_, "DL.txt", {line})) {
    if (!loginWriteFailing_) {
      logs_.Trace("DL.txt cannot be written: the login is not sent to the host");
      ShowMessage("DL.txt 不能写入，请稍后再登录！");
    }
    loginWriteFailing_ = true;
    return;
  }
  if (loginWriteFailing_) logs_.Trace("DL.txt written again");
  loginWriteFailing_ = false;
  if (!hostWindow_) {
    // DEBUG: no host to ask; any login is accepted.
    LoggedIn();
    return;
  }
  logs_.Trace("通知验证Rovan登录");
  if (PostToHost(platform::kWmHost, 0, 10)) {
    logs_.Trace("通知验证Rovan登录完毕");
    loginAsked_ = true;
  }
}

void DorvikApp::LoginAnswered() {
  loginAsked_ = false;
  switch (ReadLoginVerdict(exchange_)) {
    case LoginVerdict::NoAnswer:
      return;
    case LoginVerdict::Accepted:
      LoggedIn();
      ShowMessage("登陆成功！");
      return;
    case LoginVerdict::Refused:
      ShowMessage("用户名或密码错误，请重新登陆！");
      if (login_) login_->EmptyFields();
      return;
  }
}

void DorvikApp::AskAdministratorPassword() {
  if (!password_) {
    password_ = std::make_unique<TForm1>(window_.get());
    connect(password_.get(), &TForm1::saveRequested, this, [this](const QString& text) {
      std::string line = AdministratorPasswordLine(platform::Utf8ToCp936(text.toStdString()));
      // Renamed into place: a download never reads half a password.
      if (!platform::ReplaceLines(exchange_, "管理员密码.txt", {line})) ShowMessage("管理员密码.txt 不能写入！");
      password_->hide();
    });
  }
  password_->Edit1->clear();
  password_->setWindowModality(Qt::ApplicationModal);
  password_->show();
  password_->raise();
}

void DorvikApp::Shutdown() {
  if (shuttingDown_) return;
  shuttingDown_ = true;
  logs_.Trace("102");
  // The host that closed us hears nothing more; requests still waiting are
  // traced. Closed first: a receive thread released below would hand over
  // the request it holds.
  if (outbox_) outbox_->Close();
  {
    std::lock_guard guard(warningLock_);
    releaseWarningWait_ = true;
  }
  warningClosed_.notify_all();
  // The tabs' own steps stop here; one already queued finds its links empty.
  if (window_) {
    window_->downloadTab->Timer6.stop();
    window_->testTab->Timer1.stop();
    window_->stationTab->Timer5.stop();
  }
  loginTimer_.stop();
  controller_.reset();  // its timer stops first
  // A download or a resend ends at its next record, a reply at its next
  // line, while the receive thread below winds down too.
  if (downloadJobs_) downloadJobs_->Close();
  if (sendThread_) sendThread_->Terminate();
  if (reader_) reader_->Stop();
  // Every thread is joined before anything it calls on is destroyed: the
  // receiver posts to the job queue, the job queue to the send thread.
  if (receiver_) receiver_->Stop();
  jobs_.reset();
  sendThread_.reset();
  reader_.reset();
  receiver_.reset();
  requests_.reset();
  outbox_.reset();
  line_.reset();
  if (tray_) tray_->hide();
  // Nothing of an ended program stays on screen while it winds down.
  if (login_) login_->hide();
  if (password_) password_->hide();
  if (standIn_) standIn_->hide();
  if (window_) window_->hide();
  logs_.Trace("102 end");
}

void DorvikApp::ShowState(std::string_view text) {
  // Many state changes a second: only the latest one is shown.
  std::lock_guard guard(stateTextLock_);
  stateText_.assign(text);
  if (stateTextQueued_) return;
  stateTextQueued_ = true;
  calls_.Post([this] {
    std::string latest;
    {
      std::lock_guard inner(stateTextLock_);
      latest = stateText_;
      stateTextQueued_ = false;
    }
    if (window_) window_->SetDiagnostic(QString::fromStdString(latest));
  });
}

void DorvikApp::ShowLineState(bool working, const std::string& reason) {
  lineUp_ = working;
  std::string port = line_->PortName();
  std::cerr << "dorvik: " << port << (working ? " works again" : " lost: " + reason) << std::endl;
  QString text = working ? QString() : QString::fromStdString(port) + QString::fromUtf8(" 已断开，正在重新连接…");
  calls_.Post([this, working, text] {
    if (!working) window_->downloadTab->LineLost();
    window_->SetLineState(text);
    if (tray_) tray_->setToolTip(QString::fromUtf8("无线点菜机管理软件") + (text.isEmpty() ? QString() : " - " + text));
  });
}

void DorvikApp::AddStationInfo(const std::string& line) {
  QString text = QString::fromStdString(platform::Cp936ToUtf8(line));
  calls_.Post([this, text] { window_->AddStationInfo(text); });
}

void DorvikApp::SetRollCallTimer(bool enabled) {
  calls_.Post([this, enabled] { window_->downloadTab->SetRollCallTimer(enabled); });
}

void DorvikApp::ShowProgress(const std::string& text) {
  QString shown = QString::fromStdString(text);
  calls_.Post([this, shown] { window_->downloadTab->ShowProgress(shown); });
}

void DorvikApp::StartRollCall() {
  calls_.Post([this] { window_->downloadTab->StartRollCall(); });
}

void DorvikApp::WireTestTab() {
  TestTabLinks links;
  links.downloadRunning = [this] { return window_->downloadTab->Running(); };
  links.pausePolling = [this] {
    if (controller_) controller_->Pause(PollPause::LinkTest);
  };
  links.resumePolling = [this] {
    if (controller_) controller_->Resume(PollPause::LinkTest);
  };
  links.postJob = [this](int job, int target) {
    if (jobs_) jobs_->PostJob(job, target);
  };
  links.trace = [this](const std::string& text) { logs_.Trace(text); };
  links.showMessage = [this](const QString& text) { ShowMessage(text.toStdString()); };
  links.chooseFile = [this] {
    if (!demo_.RecordFile().isEmpty()) return demo_.RecordFile();
    return QFileDialog::getSaveFileName(window_.get(), QString::fromUtf8("请保存记录文件："),
                                        QString::fromUtf8("测试记录.html"), QString::fromUtf8("网页 (*.html)"));
  };
  links.dateTime = [] {
    QDateTime now = QDateTime::currentDateTime();
    return std::make_pair(now.toString("yyyy-MM-dd").toStdString(), now.toString("HH:mm:ss").toStdString());
  };
  links.state = &state_;
  window_->testTab->SetLinks(std::move(links));
}

void DorvikApp::WireStationTab() {
  StationTabLinks links;
  links.downloadRunning = [this] { return window_->downloadTab->Running(); };
  links.testRunning = [this] { return window_->testTab->Running(); };
  links.pausePolling = [this](PollPause reason) {
    if (controller_) controller_->Pause(reason);
  };
  links.resumePolling = [this](PollPause reason) {
    if (controller_) controller_->Resume(reason);
  };
  links.write = [this](const std::string& bytes) {
    if (line_) line_->Write(bytes);
  };
  links.trace = [this](const std::string& text) { logs_.Trace(text); };
  links.showMessage = [this](const QString& text) { ShowMessage(text.toStdString()); };
  links.state = &state_;
  window_->stationTab->SetLinks(std::move(links));
}

void DorvikApp::WireDownloadTab() {
  DownloadTabLinks links;
  links.testRunning = [this] { return window_->testTab->Running(); };
  links.requestDownload = [this] { return PostToHost(platform::kWmHost, 0, 11); };
  links.pausePolling = [this] {
    if (controller_) controller_->Pause(PollPause::Download);
  };
  links.resumePolling = [this] {
    if (controller_) controller_->Resume(PollPause::Download);
  };
  links.postJob = [this](int job, int target) {
    if (jobs_) jobs_->PostJob(job, target);
  };
  links.setTables = [this](std::vector<std::string> tags) { return downloadJobs_->SetTables(std::move(tags)); };
  links.stopDownload = [this](int download) { downloadJobs_->Stop(download); };
  links.failDownload = [this](int download) { downloadJobs_->Fail(download); };
  links.lineUp = [this] { return lineUp_.load(); };
  links.trace = [this](const std::string& text) { logs_.Trace(text); };
  links.showMessage = [this](const QString& text) { ShowMessage(text.toStdString()); };
  // The administrator-password window opens here once it exists.
  links.askPassword = [this] { AskAdministratorPassword(); };
  links.lists = &state_.download;
  links.txtFolder = exchange_;
  window_->downloadTab->SetLinks(std::move(links));
}

void DorvikApp::ShowStationLostWarning() {
  logs_.Trace("基站信息已丢，请重新设置！");
  std::cerr << "dorvik: 基站信息已丢，请重新设置！" << std::endl;
  if (Headless()) return;  // nobody could close it: the receiver goes on
  // The receive thread waits for the operator; the line reader holds input
  // meanwhile. The box itself is not modal, so the window's thread stays
  // free, and shutdown releases the wait.
  {
    std::lock_guard guard(warningLock_);
    if (releaseWarningWait_) return;
    warningOpen_ = true;
  }
  calls_.Post([this] {
    auto* box = new QMessageBox(QMessageBox::Warning, QString::fromUtf8("警告"), QString::fromUtf8("基站信息已丢，请重新设置！"),
                                QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this] {
      std::lock_guard guard(warningLock_);
      warningOpen_ = false;
      warningClosed_.notify_all();
    });
    box->open();
  });
  std::unique_lock guard(warningLock_);
  warningClosed_.wait(guard, [this] { return !warningOpen_ || releaseWarningWait_; });
}

void DorvikApp::MarkTerminalOn(const std::string& number) {
  QString text = QString::fromStdString(number);
  calls_.Post([this, text] { window_->MarkTerminalOn(text); });
}

void DorvikApp::ShowMessage(const std::string& text) {
  std::cerr << "dorvik: " << text << std::endl;
  QString message = QString::fromStdString(text);
  calls_.Post([this, message] {
    auto* box = new QMessageBox(QMessageBox::Information, QString::fromUtf8(kDorvikTitle), message, QMessageBox::Ok,
                                window_.get());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->show();
  });
}

}  // namespace dorvik
