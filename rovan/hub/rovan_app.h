#pragma once
// The running program: host messages, tray, start-up and shutdown order,
// and the link thread with its translation.
#include <QObject>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <memory>
#include <set>
#include <string>

#include "platform/host_messages.h"
#include "platform/qt/main_thread_calls.h"
#include "platform/qt/tray_stand_in.h"
#include "rovan/download/download_control.h"
#include "rovan/download/download_run.h"
#include "rovan/health/rovan_metrics.h"
#include "rovan/hub/operator_modes.h"
#include "rovan/hub/test_control.h"
#include "rovan/hub/traffic_log.h"
#include "rovan/login/login_window.h"
#include "rovan/messages/message_server.h"
#include "rovan/hub/error_log.h"
#include "rovan/hub/host_router.h"
#include "rovan/hub/main_window.h"
#include "rovan/link/read_thread.h"
#include "rovan/translation/trans_txt.h"

namespace rovan {

class RovanApp;

// The link's calls into the program, carried to the main thread.
class QtLinkUi final : public ILinkUi {
 public:
  explicit QtLinkUi(RovanApp& app) : app_(app) {}
  void ShowMessage(const std::string& text, const std::string& caption) override;
  void LogFrame(const std::string& bytes, const std::string& label) override;
  void AssertLog(const std::string& message, const std::string& unit, int line) override;
  void RefreshTerminalList() override;
  void ShowModeInterval(double ms) override;
  void ShowLineState(const std::string& portName, bool working) override;

 private:
  RovanApp& app_;
  std::set<std::string> lostLines_;  // link thread only
  uint64_t shownVersion_ = UINT64_MAX;  // link thread only
  // One call of each kind on its way to the main thread at a time; a newer
  // value replaces the one waiting, so the link never waits for the window.
  std::atomic<bool> refreshPending_{false};
  std::atomic<bool> intervalPending_{false};
  std::atomic<double> lastInterval_{0};
};

// The download's progress, carried to the page in the main thread.
class QtDownloadView final : public IDownloadView {
 public:
  explicit QtDownloadView(RovanApp& app) : app_(app) {}
  void ShowStatus(int terminal, const std::string& text, bool ok) override;

 private:
  RovanApp& app_;
};

// The link test's results, carried to the page in the main thread.
class QtTestView final : public ITestView {
 public:
  explicit QtTestView(RovanApp& app) : app_(app) {}
  void CountTestResult(int terminal, int code) override;

 private:
  RovanApp& app_;
};

class RovanApp final : public QObject, public IHostNotifier {
  Q_OBJECT

 public:
  RovanApp(int64_t hostWindow, std::string baseFolder, std::string programPath);
  ~RovanApp() override;

  // Socket, announcement and initialisation in the system's order. Throws
  // when start-up cannot complete.
  void Start();
  // Application-wide handler of exceptions that reach the event loop.
  void AppException(const QString& activeCaption, bool hasActiveWindow);

  bool PostToHost(uint32_t message, int64_t wParam, int64_t lParam) override;
  platform::HandOverGate* HandOvers() override { return &router_.HandOvers(); }
  void Dispatch(const platform::HostMessage& message);

  ErrorLog& Log() { return log_; }
  TMainFrm& MainWindow() { return *window_; }
  Tlogin* LoginWindow() { return login_.get(); }
  TReadThread* Link() { return link_.get(); }
  const LinkHealth& Health() const { return health_; }
  int64_t OwnHandle() const { return ownHandle_; }
  // Blocks until the link thread has ended, serving its calls meanwhile.
  // False when it did not end within `ms`.
  bool WaitForLink(int ms);
  // A link that did not end in time may wait for a window call: it waits no
  // more.
  void ReleaseLink();

 private:
  void OnHostReadable();
  void AnnounceToHost();
  void HideToTray();
  void OpenFromTray();
  // ROVAN_DEMO_LOGIN="<number>:<password>": the login window, once open, is
  // filled in and sent, as an operator would; for demonstrations and tests.
  void RunDemoLogin();
  void Shutdown();
  void DeleteStaleFiles();
  // ROVAN_METRICS_ADDRESS: the Prometheus endpoint, or a logged reason.
  void StartMetrics();
  void ShowBox(const QString& text, const QString& caption, bool error);
  void ShowDownloadPage();
  TMonitorPage& MonitorPage() { return *window_->tsSsjk; }
  // ROVAN_DEMO_DOWNLOAD="<line>:<terminal>,...[:<table tag>,...]": the first
  // host message 12 chooses those terminals (and only those tables, when
  // named) and presses the start button, as an operator would; for
  // demonstrations and tests without a person.
  void RunDemoDownload();
  // ROVAN_DEMO_TRAFFIC=1: the first host message 12 shows the monitoring
  // page with the traffic log instead, so a newcomer sees frames flow. True
  // when it did.
  bool ShowDemoTraffic();
  // ROVAN_DEMO_LINK_TEST="<line>:<terminal>,...": the first host message 12
  // starts a link test of those terminals instead. True when it did.
  bool RunDemoLinkTest();

  HostRouter router_;
  std::string baseFolder_;
  ErrorLog log_;
  int64_t ownHandle_;
  std::unique_ptr<platform::HostMessageSocket> socket_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::unique_ptr<TMainFrm> window_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  // A display without a window manager: the main window shows only after a
  // login, and without a notification area a tile stands in for the icon.
  bool guardWindows_ = false;
  std::unique_ptr<platform::TrayStandIn> standIn_;
  std::unique_ptr<Tlogin> login_;  // only while it is open
  QtLinkUi linkUi_;
  LinkHealth health_;  // outlives the pool and the link, which point into it
  // Outlives the pool's lines, so a running capture is written out last.
  std::shared_ptr<platform::capture::CaptureSwitch> capture_;
  std::unique_ptr<PortPool> pool_;
  std::unique_ptr<TReadThread> link_;
  std::unique_ptr<TTransTxt> trans_;
  uint16_t replyWait_ = kDefaultReplyWaitMs;
  QtTestView testView_;
  std::unique_ptr<LinkTestRun> test_;
  std::unique_ptr<LinkTestControl> testControl_;
  QtDownloadView downloadView_;
  std::unique_ptr<DownloadRun> download_;
  std::unique_ptr<OperatorModes> modes_;
  std::unique_ptr<LinkDownloadControl> downloadControl_;
  bool demoDownloadDone_ = false;
  bool demoTrafficDone_ = false;
  bool demoLinkTestDone_ = false;
  std::unique_ptr<MessageServer> messageServer_;
  TrafficLogFeed trafficFeed_;
  platform::MainThreadCalls calls_;
  // Last, so it stops serving before anything it reads goes.
  std::unique_ptr<platform::MetricsEndpoint> metrics_;
  friend class QtLinkUi;
  friend class QtDownloadView;
  friend class QtTestView;
};

}  // namespace rovan
