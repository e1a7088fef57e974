#pragma once
// The running program: start-up checks, the station link's threads, host
// messages, tray, hiding and the shutdown order.
#include <QObject>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dorvik/health/dorvik_metrics.h"
#include "dorvik/requests/logs.h"
#include "dorvik/requests/request_writer.h"
#include "dorvik/sending/download_jobs.h"
#include "dorvik/sending/send_thread.h"
#include "dorvik/station/com_ctr.h"
#include "dorvik/station/frame_sender.h"
#include "dorvik/station/rcv_thread.h"
#include "dorvik/station/serial_station_line.h"
#include "dorvik/ui/demo_operator.h"
#include "dorvik/ui/login_windows.h"
#include "dorvik/ui/main_form.h"
#include "platform/host_messages.h"
#include "platform/qt/main_thread_calls.h"
#include "platform/qt/tray_stand_in.h"

namespace dorvik {

// Raised when start-up must end the program; the text has been shown.
struct StartupFailure {
  int exitCode;
};

class DorvikApp final : public QObject,
                        public IStationUi,
                        public IRequestUi,
                        public ISendUi,
                        public IHostNotifier,
                        public IRequestSink,
                        public IDownloadProgress {
  Q_OBJECT

 public:
  // `hostWindow` is nullopt in DEBUG mode.
  DorvikApp(std::optional<int64_t> hostWindow, std::string baseFolder);
  ~DorvikApp() override;

  // Start-up in the system's order; throws StartupFailure.
  void Start();
  void Dispatch(const platform::HostMessage& message);
  void Shutdown();

  // IStationUi, IRequestUi, ISendUi: carried to the window's thread.
  void ShowState(std::string_view text) override;
  void AddStationInfo(const std::string& line) override;
  void SetRollCallTimer(bool enabled) override;
  void ShowStationLostWarning() override;
  void MarkTerminalOn(const std::string& number) override;
  void ShowMessage(const std::string& text) override;
  bool PostToHost(uint32_t message, int64_t wParam, int64_t lParam) override;
  void WriteRequest(const std::string& code, std::string_view data) override;
  int ServicePending() override;
  // IDownloadProgress: from the send thread's download jobs.
  void ShowProgress(const std::string& text) override;
  void StartRollCall() override;

  Logs& TraceLog() { return logs_; }
  // For the service manager's short state (window thread).
  bool LineUp() const { return lineUp_; }
  int64_t RequestsWaiting() { return outbox_ ? static_cast<int64_t>(outbox_->Waiting()) : 0; }

 private:
  void Fail(const std::string& text, bool boxWithCaption, int exitCode);
  void OnHostReadable();
  void ReplyReady();
  // True when the message was handed to the send thread.
  bool ShortMessageReady();
  void ShowWindow();
  // A double click on the tray icon, or a click on the tile standing in for it.
  void OpenFromTray();
  // Guarded: the login comes alone; the main window follows a login.
  void AskLoginFirst();
  void LoggedIn();
  // The station's line was lost or works again (reader thread).
  void ShowLineState(bool working, const std::string& reason);
  void WireDownloadTab();
  void WireStationTab();
  void WireTestTab();
  // The login: the window comes back every 500 ms while the main window is
  // visible and nobody has logged in.
  void LoginTick();
  void RequestLogin(const QString& user, const QString& password);
  void LoginAnswered();
  void AskAdministratorPassword();

  std::optional<int64_t> hostWindow_;
  int64_t ownHandle_;
  std::string baseFolder_;
  std::string exchange_;
  Logs logs_;
  // DORVIK_METRICS_ADDRESS: the Prometheus endpoint for the station's line
  // and its terminals, or a traced reason.
  void StartMetrics(const std::string& portName, const std::vector<int>& terminals);
  std::unique_ptr<platform::HostMessageSocket> socket_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::unique_ptr<TMainForm> window_;
  std::unique_ptr<QSystemTrayIcon> tray_;

  // Outlives the line, so a running capture is written out last.
  std::shared_ptr<platform::capture::CaptureSwitch> capture_;
  std::unique_ptr<SerialStationLine> line_;
  InputRing ring_;
  StationState state_;
  std::unique_ptr<TRcvThread> receiver_;
  std::unique_ptr<RequestOutbox> outbox_;
  std::unique_ptr<RequestWriter> requests_;
  std::unique_ptr<StationPortReader> reader_;
  // Outlives the send thread, which runs its jobs.
  std::unique_ptr<DownloadJobs> downloadJobs_;
  std::unique_ptr<TSendThread> sendThread_;
  std::unique_ptr<JobQueue> jobs_;
  std::unique_ptr<TComCtr> controller_;
  std::unique_ptr<platform::MetricsEndpoint> metrics_;  // reads only counters that outlive it
  std::vector<std::string> terminals_;

  platform::MainThreadCalls calls_;
  std::mutex stateTextLock_;
  std::string stateText_;
  bool stateTextQueued_ = false;
  bool shuttingDown_ = false;
  std::atomic<bool> lineUp_{true};  // set by the reader thread
  DemoOperator demo_;
  bool loggedIn_ = false;
  bool loginAsked_ = false;         // a verdict is awaited
  bool loginWriteFailing_ = false;  // DL.txt could not be written lately
  bool taskBarMode_ = false;  // a display without a notification area
  // A display without a window manager: nothing there minimises a window or
  // keeps the login above the main window, so the main window shows only
  // after a login, and without a notification area a tile stands in for
  // the icon.
  bool guardWindows_ = false;
  bool showAfterLogin_ = false;  // guarded: shown once the login succeeds
  std::unique_ptr<platform::TrayStandIn> standIn_;
  QTimer loginTimer_;
  std::unique_ptr<TForm2> login_;
  std::unique_ptr<TForm1> password_;
  // The station-lost warning: the receive thread waits until it is closed
  // or the program ends, never the window's thread.
  std::mutex warningLock_;
  std::condition_variable warningClosed_;
  bool warningOpen_ = false;
  bool releaseWarningWait_ = false;
};

}  // namespace dorvik
