#include "rovan/hub/rovan_app.h"

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <filesystem>
#include <iostream>

#include "platform/base_folder.h"
#include "platform/clock.h"
#include "platform/qt/program_icon.h"
#include "platform/qt/window_manager.h"
#include "platform/cp936.h"
#include "rovan/hub/app_errors.h"
#include "rovan/link/captured_port.h"
#include "rovan/hub/jpeg_writer.h"
#include "rovan/hub/settings_file.h"
#include "rovan/messages/short_messages.h"

namespace rovan {

namespace {
// JPEG quality of the error screenshot.
constexpr int kScreenshotQuality = 20;
// Delay that gathers traffic lines into one delivery to the log.
constexpr int kTrafficBatchMs = 100;

// A name must start with "del" and end with ".mb", with at least 6 characters, in any case:
// "Del1.MB" and "del.mb" match, "Del.txt" does not.
bool MatchesStaleFile(const std::string& name) {
  // Del*.MB, letter case ignored as on the system the files come from.
  if (name.size() < 5) return false;
  auto lower = QString::fromStdString(name).toLower().toStdString();
  return lower.rfind("del", 0) == 0 && lower.size() >= 6 && lower.substr(lower.size() - 3) == ".mb";
}

// The lines of the register with their terminals, in pool order; both stay
// as loaded for the program's life, so the main thread may read them.
std::vector<LineTerminals> RegisterLines(const PortPool& pool) {
  // One entry per port, holding its name and its terminal numbers in register order.
  std::vector<LineTerminals> lines;
  for (const auto& port : pool.ports) {
    LineTerminals line{port.PortName, {}};
    for (const auto& terminal : port.Terminals) line.numbers.push_back(terminal.Number);
    lines.push_back(std::move(line));
  }
  return lines;
}

bool Tracing() {
  const char* trace = std::getenv("ROVAN_TRACE");
  // An unset or empty variable, or a value starting with '0', turns tracing off: "1" traces, "0"
  // and "01" do not.
  return trace != nullptr && *trace != '\0' && *trace != '0';
}
}  // namespace

void QtLinkUi::ShowMessage(const std::string& text, const std::string& caption) {
  // Printed at once, while the box waits for the posted call and never blocks.
  std::cerr << "rovan: " << caption << ": " << text << std::endl;
  app_.calls_.Post(
      [this, text, caption] { app_.ShowBox(QString::fromStdString(text), QString::fromStdString(caption), false); });
}

void QtLinkUi::LogFrame(const std::string& bytes, const std::string& label) {
  bool tracing = Tracing();
  // Returns before formatting when nothing would use the line.
  if (!tracing && !app_.trafficFeed_.Collecting()) return;
  std::string line = TrafficLine(bytes, label);
  if (tracing) std::cerr << line << '\n';
  // A delivery is scheduled only when Add returns true; otherwise the line waits in the feed for a
  // delivery that takes it with the rest.
  if (app_.trafficFeed_.Add(std::move(line))) {
    // The window takes the lines in batches: one repaint for every frame
    // would compete with the link for the processor.
    app_.calls_.Post([this] {
      // After 100 ms, TakeAll empties the feed into the page in a single append.
      QTimer::singleShot(kTrafficBatchMs, app_.window_.get(),
                         [this] { app_.window_->tsSsjk->AppendTrafficLines(app_.trafficFeed_.TakeAll()); });
    });
  }
}

void QtLinkUi::AssertLog(const std::string& message, const std::string& unit, int line) {
  app_.log_.AssertLog(message, unit, line);
  if (Tracing()) std::cerr << "rovan: " << message << " " << unit << "--" << line << std::endl;
}

void QtLinkUi::RefreshTerminalList() {
  // Only a change of what the list shows is worth the window's time; the
  // fields are read under the pool's display lock, so the link goes on.
  uint64_t version;
  {
    // Only the version is read under the lock; the page reads the fields later through
    // readTerminals.
    std::lock_guard guard(app_.pool_->displayLock);
    version = app_.pool_->displayVersion;
  }
  if (version == shownVersion_) return;
  shownVersion_ = version;
  // At most one refresh call is queued; because the flag is cleared before the refresh, a change
  // during the refresh queues another.
  if (refreshPending_.exchange(true)) return;
  app_.calls_.Post([this] {
    refreshPending_ = false;
    app_.window_->tsSsjk->RefreshTerminalList();
  });
}

void QtLinkUi::ShowLineState(const std::string& portName, bool working) {
  if (working) {
    lostLines_.erase(portName);
  } else {
    lostLines_.insert(portName);
  }
  // Status bar panel 0 names every line that is gone, until it is back.
  QString text;
  // Lists the lost names, each followed by a space, and adds the suffix only when at least one is
  // lost; an empty text clears the panel.
  for (const auto& name : lostLines_) text += QString::fromStdString(name) + " ";
  if (!text.isEmpty()) text += QString::fromUtf8("已断开");
  std::cerr << "rovan: " << portName << (working ? " works again" : " lost") << std::endl;
  app_.calls_.Post([this, text] {
    app_.window_->SetStatusPanel(0, text);
    if (app_.tray_) {
      // The tooltip shows the title alone, or the title followed by the list of lost lines.
      app_.tray_->setToolTip(text.isEmpty() ? QString::fromUtf8(kProgramTitle) : QString::fromUtf8(kProgramTitle) + " - " + text);
    }
  });
}

void QtLinkUi::ShowModeInterval(double ms) {
  // Only the newest interval is kept; values that arrive while a call waits are shown only if they
  // are still the newest when it runs.
  lastInterval_ = ms;
  if (intervalPending_.exchange(true)) return;
  app_.calls_.Post([this] {
    intervalPending_ = false;
    // The cast drops the fraction: 12.7 ms shows as 12.
    QString text = QString::fromUtf8(" 最后响应时间间隔: %1 毫秒").arg(static_cast<long long>(lastInterval_.load()));
    app_.window_->SetStatusPanel(1, text);
  });
}

void QtDownloadView::ShowStatus(int terminal, const std::string& text, bool ok) {
  // Converted on the calling side, so the posted call holds its own copy of the text.
  QString shown = QString::fromUtf8(text.c_str());
  app_.calls_.Post([this, terminal, shown, ok] { app_.window_->tsUnload->ShowStatus(terminal, shown, ok); });
}

void QtTestView::CountTestResult(int terminal, int code) {
  app_.calls_.Post([this, terminal, code] { app_.window_->tsCs->CountTestResult(terminal, code); });
}

// The process id is the handle used both to bind the socket and to announce this program to the
// host.
RovanApp::RovanApp(int64_t hostWindow, std::string baseFolder, std::string programPath)
    : router_(hostWindow),
      baseFolder_(std::move(baseFolder)),
      log_(baseFolder_, std::move(programPath)),
      ownHandle_(getpid()),
      linkUi_(*this),
      testView_(*this),
      downloadView_(*this) {}

RovanApp::~RovanApp() {
  if (tray_) tray_->hide();
}

void RovanApp::Start() {
  std::string error;
  socket_ = platform::HostMessageSocket::Bind(ownHandle_, error);
  // Without the socket Start throws before any window or link exists.
  if (!socket_) throw FileOpenError("cannot receive host messages: " + error);
  notifier_ = std::make_unique<QSocketNotifier>(socket_->Fd(), QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { OnHostReadable(); });

  window_ = std::make_unique<TMainFrm>();
  connect(window_.get(), &TMainFrm::hideToTrayRequested, this, [this] { HideToTray(); });
  // Announces only when a host window was given.
  if (router_.HostWindow() != 0) AnnounceToHost();

  // Initialisation, in order.
  replyWait_ = LoadSettings(baseFolder_ + "/rovan.dat");
  DeleteStaleFiles();
  std::string exchange = platform::ExchangeFolder(baseFolder_);
  pool_ = std::make_unique<PortPool>(platform::SystemClock(), linkUi_);
  // A missing register is logged, and start-up goes on with what was loaded.
  if (!pool_->LoadRegister(exchange)) {
    log_.AssertLog("register files missing or unreadable in " + exchange, "TransTxt", __LINE__);
  }
  // Attached before the link is created, so the link's health counters are in place when it
  // starts.
  health_.Attach(*pool_);
  link_ = std::make_unique<TReadThread>(*pool_, platform::SystemClock(), linkUi_, exchange);
  link_->SetHealth(&health_);
  link_->SetSettingReplyWait(replyWait_);
  trans_ = std::make_unique<TTransTxt>(*link_, *this, exchange);
  link_->SetTranslator(trans_.get());
  link_->SetHotelNameSource([this] { return trans_->ReadHotelName(); });
  download_ = std::make_unique<DownloadRun>(*this, ExchangeFolder(exchange), downloadView_);
  test_ = std::make_unique<LinkTestRun>(testView_);
  // The download's end is posted to the download page so that it runs on the main thread.
  modes_ = std::make_unique<OperatorModes>(*test_, *download_, [this] {
    calls_.Post([this] { window_->tsUnload->DownloadFinished(); });
  });
  link_->SetModes(modes_.get());
  downloadControl_ = std::make_unique<LinkDownloadControl>(*link_, *download_);
  window_->tsUnload->SetLink(downloadControl_.get());
  window_->tsUnload->showMessage = [this](const QString& text, const QString& caption) {
    std::cerr << "rovan: " << caption.toStdString() << ": " << text.toStdString() << std::endl;
    ShowBox(text, caption, false);
  };
  window_->tsUnload->PrepareLines(RegisterLines(*pool_));
  testControl_ = std::make_unique<LinkTestControl>(*link_, *test_, replyWait_, baseFolder_ + "/rovan.dat");
  TTestPage& testPage = *window_->tsCs;
  testPage.SetLink(testControl_.get());
  testPage.baseFolder = baseFolder_;
  // The test page shows its messages the same way as the download page: on stderr and in a
  // non-modal box.
  testPage.showMessage = window_->tsUnload->showMessage;
  testPage.reportError = [this] { AppException(window_->windowTitle(), window_->isActiveWindow()); };
  testPage.PrepareLines(RegisterLines(*pool_));
  testPage.ShowReplyWait(replyWait_);
  // Copies the fields under the display lock; an index past the pool's ports gives an empty list.
  MonitorPage().readTerminals = [this](size_t index) {
    std::vector<TerminalShown> shown;
    std::lock_guard guard(pool_->displayLock);
    if (index < pool_->ports.size()) {
      for (const auto& terminal : pool_->ports[index].Terminals) shown.push_back({terminal.LoginFlag, terminal.WaiterName});
    }
    return shown;
  };
  // Reads each counter separately without a lock; an unknown index gives no samples.
  MonitorPage().readHealth = [this](size_t index) {
    std::vector<HealthSample> samples;
    if (index >= health_.Lines().size()) return samples;
    const auto& line = health_.Lines()[index];
    for (const TerminalHealth* t : line.listed) {
      samples.push_back({t->polls.Get(), t->answers.Get(), t->timeouts.Get(), t->lastHeardUnixMs.Get()});
    }
    return samples;
  };
  MonitorPage().pauseLink = [this](bool paused) { link_->SetPaused(paused); };
  MonitorPage().SetTrafficFeed(&trafficFeed_);
  // Comes after the callbacks are set, so that SelectPort(0) fills the rows from the pool at once.
  MonitorPage().SetPorts(RegisterLines(*pool_));
  auto captureReport = [this](const std::string& text) { log_.AssertLog(text, "Capture", __LINE__); };
  // The capture switch is shared by the button, the port opener and the start from the
  // environment, so all three control one recording.
  capture_ = std::make_shared<platform::capture::CaptureSwitch>(captureReport);
  StartCaptureFromEnvironment(*capture_, captureReport);
  MonitorPage().sbCapture->Attach({capture_, "ROVAN", "rovan", baseFolder_ + "/Capture", captureReport});
  // Wraps the system opener so that the capture sees every port the link opens; Create comes
  // before Start.
  link_->Create(std::make_shared<CapturingPortOpener>(std::make_shared<SystemPortOpener>(), capture_));
  link_->Start();
  // Port in use or no such address: logged, and the rest of Rovan runs.
  messageServer_ = std::make_unique<MessageServer>(
      MsgServSettingsFromEnvironment(),
      [this](const MsgServMessage& message) { NotifyPendingMessages(*pool_, message.message); },
      [this](const std::string& text) { log_.AssertLog(text, "MsgServ", __LINE__); });
  messageServer_->Start();
  StartMetrics();

  platform::DisplayKind display = platform::CurrentDisplay();
  bool tray = QSystemTrayIcon::isSystemTrayAvailable();
  // With a window manager but no notification area the window lives in the
  // task bar, minimised, so the program stays reachable.
  if (display == platform::DisplayKind::Managed && !tray) {
    // In task-bar mode, restoring the window leads to OpenFromTray and its login.
    window_->SetTaskBarMode(true);
    connect(window_.get(), &TMainFrm::restoreRequested, this, [this] { OpenFromTray(); });
    window_->MinimiseToTaskBar();
  }
  // Without one nothing would minimise the window or keep the login above
  // it: the main window stays hidden until a login.
  guardWindows_ = display == platform::DisplayKind::Bare;
  if (guardWindows_ && !tray) {
    standIn_ = std::make_unique<platform::TrayStandIn>(platform::ProgramIcon(platform::kRovanColour),
                                                       QString::fromUtf8(kProgramTitle), 0);
    connect(standIn_.get(), &platform::TrayStandIn::activated, this, [this] { OpenFromTray(); });
    standIn_->show();
  }
  if (tray) {
    tray_ = std::make_unique<QSystemTrayIcon>(platform::ProgramIcon(platform::kRovanColour));
    tray_->setToolTip(QString::fromUtf8(kProgramTitle));
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) OpenFromTray();
    });
    tray_->show();
  }
}

void RovanApp::StartMetrics() {
  std::string error;
  // A failure that leaves the error empty starts no metrics and logs nothing.
  metrics_ = StartRovanMetrics(health_, messageServer_.get(), error);
  if (metrics_) {
    std::cerr << "rovan: link health for Prometheus on port " << metrics_->Port() << " (/metrics)" << std::endl;
  } else if (!error.empty()) {
    // Logged, and the rest of Rovan runs without it.
    std::cerr << "rovan: " << error << std::endl;
    log_.AssertLog(error, "U_Main", __LINE__);
  }
}

void RovanApp::DeleteStaleFiles() {
  std::error_code ignored;
  // Lists only the top folder; an iterator error ends the loop, and a failed removal of one file
  // is skipped.
  for (std::filesystem::directory_iterator it(baseFolder_, ignored), end; !ignored && it != end; it.increment(ignored)) {
    std::error_code each;
    if (it->is_regular_file(each) && MatchesStaleFile(it->path().filename().string())) std::filesystem::remove(it->path(), each);
  }
}

bool RovanApp::PostToHost(uint32_t message, int64_t wParam, int64_t lParam) {
  return router_.Post({message, wParam, lParam});
}

// The own handle goes in both parameters.
void RovanApp::AnnounceToHost() { PostToHost(platform::kWmHost, ownHandle_, ownHandle_); }

void RovanApp::OnHostReadable() {
  // Malformed messages are logged and dropped; the others are dispatched in the order received.
  auto messages = socket_->ReceiveAll([this](const std::string& text) {
    std::cerr << "rovan: dropped a malformed host message (" << text.size() << " bytes)" << std::endl;
    log_.AssertLog("malformed host message dropped", "U_Main", __LINE__);
  });
  for (const auto& message : messages) Dispatch(message);
}

void RovanApp::Dispatch(const platform::HostMessage& message) {
  switch (router_.Route(message)) {
    case HostAction::Announce:
      AnnounceToHost();
      break;
    case HostAction::ShowDownloadPage:
      ShowDownloadPage();
      // The host shows the main window without a login; an open login
      // stays above it all the same.
      if (login_ && login_->isVisible()) login_->raise();
      break;
    case HostAction::ForwardDownloadPermission:
      if (link_) link_->Messages().Post({kMsgDownloadPermission, message.wParam, 11});
      break;
    case HostAction::ForwardToLink:
      if (link_) link_->Messages().Post({kMsgHost, message.wParam, message.lParam});
      break;
    case HostAction::ShortMessageReady:
      if (pool_) HandleHostMessageFile(*pool_, ExchangeFolder(platform::ExchangeFolder(baseFolder_)));
      break;
    case HostAction::LoginAnswerReady:
      // Passed on, as a posted message, to the login window when one is open.
      if (login_) QTimer::singleShot(0, login_.get(), [this] { if (login_) login_->ReadLoginAnswer(); });
      break;
    case HostAction::OpenFromTray:
      OpenFromTray();
      break;
    case HostAction::HideToTray:
      HideToTray();
      break;
    case HostAction::Activate:
      // Only a window that is already visible is brought forward; a hidden one stays hidden.
      if (window_->isVisible()) window_->ShowWindow();
      break;
    case HostAction::Close:
      Shutdown();
      break;
    case HostAction::Unknown:
      std::cerr << "rovan: message " << message.message << " ignored" << std::endl;
      break;
    case HostAction::None:
      break;
  }
}

bool RovanApp::ShowDemoTraffic() {
  const char* wanted = std::getenv("ROVAN_DEMO_TRAFFIC");
  // Runs once per program run, and only when the value is exactly "1".
  if (wanted == nullptr || std::string(wanted) != "1" || demoTrafficDone_) return false;
  demoTrafficDone_ = true;
  window_->ShowWindow();
  window_->PControl->setCurrentWidget(window_->tsSsjk);
  // Advances from the list to the traffic log, with the link running.
  if (MonitorPage().viewCycle == 0) MonitorPage().CycleView();
  return true;
}

void RovanApp::ShowDownloadPage() {
  // A demonstration, if one runs, takes the place of the download page.
  if (ShowDemoTraffic() || RunDemoLinkTest()) return;
  window_->ShowDownloadPage();
  // Fills the tree from the register again if it is empty.
  if (pool_ && window_->tsUnload->TreeEmpty()) window_->tsUnload->PrepareLines(RegisterLines(*pool_));
  RunDemoDownload();
}

void RovanApp::RunDemoDownload() {
  const char* wanted = std::getenv("ROVAN_DEMO_DOWNLOAD");
  if (wanted == nullptr || *wanted == '\0' || demoDownloadDone_) return;
  demoDownloadDone_ = true;
  QString text = QString::fromUtf8(wanted);
  TDownloadPage& page = *window_->tsUnload;
  // The value reads "line:numbers:tags"; for example "X:5,6:t1" passes "X" and ["5","6"] to the
  // picker and then checks only the table box tagged "t1".
  if (!page.picker->Choose(text.section(':', 0, 0), text.section(':', 1, 1).split(',', Qt::SkipEmptyParts))) {
    std::cerr << "rovan: ROVAN_DEMO_DOWNLOAD names no line of the register: " << wanted << std::endl;
    return;
  }
  QStringList tags = text.section(':', 2, 2).split(',', Qt::SkipEmptyParts);
  if (!tags.isEmpty()) {
    // Without tags the table boxes keep their current marks.
    for (auto* box : page.tableBoxes) box->setChecked(tags.contains(box->property("tag").toString()));
  }
  std::cerr << "rovan: demonstration download to " << wanted << std::endl;
  page.StartStopDownload();
}

bool RovanApp::RunDemoLinkTest() {
  const char* wanted = std::getenv("ROVAN_DEMO_LINK_TEST");
  if (wanted == nullptr || *wanted == '\0' || demoLinkTestDone_) return false;
  demoLinkTestDone_ = true;
  QString text = QString::fromUtf8(wanted);
  TTestPage& page = *window_->tsCs;
  window_->ShowWindow();  // in place of the download page the host asked for
  window_->PControl->setCurrentWidget(&page);
  if (!page.picker->Choose(text.section(':', 0, 0), text.section(':', 1, 1).split(',', Qt::SkipEmptyParts))) {
    std::cerr << "rovan: ROVAN_DEMO_LINK_TEST names no line of the register: " << wanted << std::endl;
    // Returns true even when the line is unknown, so the download page is still not shown.
    return true;
  }
  std::cerr << "rovan: demonstration link test of " << wanted << std::endl;
  page.StartStopTest();
  return true;
}

void RovanApp::HideToTray() {
  if (tray_) {
    tray_->show();
    window_->hide();
  } else if (standIn_) {
    window_->hide();
    standIn_->show();
  } else if (window_->TaskBarMode()) {
    window_->MinimiseToTaskBar();
  } else {
    window_->hide();
  }
}

void RovanApp::OpenFromTray() {
  if (login_) {
    // A login already open is only raised, and the main window is shown unless the windows are
    // guarded.
    if (!guardWindows_) window_->ShowWindow();
    login_->raise();
    return;
  }
  // A child of the main window: the window system keeps it above its owner.
  login_ = std::make_unique<Tlogin>(*this, ExchangeFolder(platform::ExchangeFolder(baseFolder_)), baseFolder_,
                                    window_.get());
  // Leaving the login hides the program again.
  connect(login_.get(), &Tlogin::exitRequested, this, [this] { HideToTray(); });
  connect(login_.get(), &QDialog::finished, this, [this](int result) {
    // Guarded, the main window comes only with a login.
    if (result == QDialog::Accepted && guardWindows_) window_->ShowWindow();
    // Destroyed once its own handlers are through.
    if (login_) login_.release()->deleteLater();
  });
  if (!guardWindows_) window_->ShowWindow();
  if (tray_) tray_->hide();
  if (standIn_) standIn_->hide();
  // Modal without a nested event loop: host messages, the link's calls and
  // the tray go on while it is open.
  login_->setWindowModality(Qt::ApplicationModal);
  login_->show();
  login_->raise();
  // Fills and submits the login only when ROVAN_DEMO_LOGIN is set.
  RunDemoLogin();
}

void RovanApp::RunDemoLogin() {
  const char* wanted = std::getenv("ROVAN_DEMO_LOGIN");
  if (wanted == nullptr || *wanted == '\0' || !login_) return;
  QString text = QString::fromUtf8(wanted);
  login_->com_gh->setText(text.section(':', 0, 0));
  // Everything after the first colon is the password, so "7:a:b" logs in operator 7 with the
  // password "a:b".
  login_->pass->setText(text.section(':', 1));
  std::cerr << "rovan: demonstration login as operator " << text.section(':', 0, 0).toStdString() << std::endl;
  login_->LoginViaHost();
}

void RovanApp::Shutdown() {
  // An error while stopping is logged, and hiding the login, confirming the close and exiting
  // still follow.
  try {
    if (tray_) tray_->hide();
    if (standIn_) standIn_->hide();
    window_->hide();
    // The link stops polling at once; nothing here waits for it, since it
    // may be waiting for this thread to refresh the terminal list.
    if (messageServer_) messageServer_->Stop();
    if (link_) link_->Terminate();
  } catch (...) {
    log_.AssertLog("error while closing", "U_Main", __LINE__);
  }
  if (login_) login_->hide();
  router_.ConfirmClose([this](const std::string& text) { log_.AssertLog(text, "U_Main", __LINE__); });
  // exit, not quit: quit first asks every window to close, and an open
  // login refuses, which would cancel the end.
  QCoreApplication::exit(0);
}

bool RovanApp::WaitForLink(int ms) {
  // Without a link there is nothing to wait for.
  if (!link_) return true;
  auto deadline = platform::SystemClock().NowMs() + ms;
  while (link_->Running()) {
    if (platform::SystemClock().NowMs() > deadline) return false;
    // Keeps handling events while it waits, so posted calls the link waits on can still run; on
    // timeout it returns false without joining.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
  link_->Join();
  return true;
}

// Closes calls_, which the link side uses to post work to the window.
void RovanApp::ReleaseLink() { calls_.Close(); }

void RovanApp::ShowBox(const QString& text, const QString& caption, bool error) {
  // Never modal: a restaurant's link must not stop for a box nobody sees.
  auto* box = new QMessageBox(error ? QMessageBox::Critical : QMessageBox::Information, caption, text, QMessageBox::Ok,
                              window_ ? window_.get() : nullptr);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setModal(false);
  box->show();
}

void RovanApp::AppException(const QString& activeCaption, bool hasActiveWindow) {
  ErrorReport report = DescribeCurrentException();
  QString text;
  // The caption is added only when a window was active; an empty caption is replaced by a fixed
  // placeholder.
  if (hasActiveWindow) text = (activeCaption.isEmpty() ? QString::fromUtf8("无标题") : activeCaption) + " ";
  text += QString::fromStdString(report.className + " " + report.message);
  // The number of the log entry also names the screenshot file.
  int number = log_.AppendNumbered(text.toStdString());
  if (auto* screen = QGuiApplication::primaryScreen()) {
    QImage image = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB888);
    if (!image.isNull()) {
      // Rows of a QImage may be padded; copy them tightly for the encoder.
      std::vector<uint8_t> rgb(static_cast<size_t>(image.width()) * static_cast<size_t>(image.height()) * 3);
      for (int y = 0; y < image.height(); ++y) {
        std::memcpy(&rgb[static_cast<size_t>(y) * static_cast<size_t>(image.width()) * 3], image.constScanLine(y),
                    static_cast<size_t>(image.width()) * 3);
      }
      WriteJpeg(log_.ScreenshotPath(number), image.width(), image.height(), rgb.data(), kScreenshotQuality);
    }
  }
  std::cerr << "rovan: error " << number << ": " << report.className << ": " << report.message << std::endl;
  // A box text from the report gives an error box; otherwise the class and message go in an
  // information box.
  if (!report.boxText.empty()) {
    ShowBox(QString::fromUtf8(report.boxText.c_str()), QString::fromUtf8("错误"), true);
  } else {
    ShowBox(QString::fromStdString(report.className + ":" + report.message), QString::fromUtf8(kProgramTitle), false);
  }
}

}  // namespace rovan
