#pragma once
// TReadThread runs the whole radio link: it polls the terminals of every line
// in turn, joins requests of several packets, hands each complete request to
// the translation and sends the answer back a screen of 4 packets at a time.
#include <atomic>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/service/liveness.h"
#include "platform/wake_event.h"
#include "rovan/link/frame_codec.h"
#include "rovan/link/link_ui.h"
#include "rovan/link/port_pool.h"
#include "rovan/link/thread_messages.h"

namespace rovan {

class TReadThread;
class LinkHealth;

enum class LinkModeValue : uint8_t { Normal = 0, Test = 1, Download = 2 };

class ITranslator {
 public:
  virtual ~ITranslator() = default;
  // Serves the completed request of `terminal` (its State is the request
  // type) on the port being served; runs on the link thread.
  virtual void Translate(TReadThread& link, TMComDcj& port, TDcjXx& terminal) = 0;
};

// The link test and the download run in place of polling while LinkMode
// asks for them.
class ILinkModes {
 public:
  virtual ~ILinkModes() = default;
  // One pass over the test terminals; false when there was nothing to test.
  virtual bool RunTestPass(TReadThread& link) = 0;
  virtual void RunDownload(TReadThread& link) = 0;
  // The end-of-download update, run in the main thread.
  virtual void DownloadFinished() = 0;
};

inline constexpr int kMaxRepeats = 2;
inline constexpr int kPacketsPerScreen = 4;
inline constexpr double kRepeatWindowMs = 30000;
// Longest idle wait; the wait ends earlier on input, a deadline or a wake.
inline constexpr double kMaxIdleWaitMs = 1000;

class TReadThread {
 public:
  TReadThread(PortPool& pool, platform::Clock& clock, ILinkUi& ui, std::string exchangeFolder);
  ~TReadThread();
  TReadThread(const TReadThread&) = delete;
  TReadThread& operator=(const TReadThread&) = delete;

  void SetTranslator(ITranslator* translator) { translator_ = translator; }
  void SetModes(ILinkModes* modes) { modes_ = modes; }
  // The hotel name for the time frame; nothing when it cannot be read.
  void SetHotelNameSource(std::function<std::optional<std::string>()> source) { hotelName_ = std::move(source); }
  void SetLocalTimeSource(std::function<std::tm()> source) { localTime_ = std::move(source); }
  // The reply wait setting; also restored after every download. From the
  // main thread while the link runs, the link takes it at its next cycle
  // (not during a download, which keeps its own 300 ms).
  void SetSettingReplyWait(double ms);

  // Opens the lines; LinkMode starts at 0.
  void Create(std::shared_ptr<IPortOpener> opener);
  void Start();
  // Asks the loop to end after the current cycle; ends any reply wait.
  void Terminate();
  void Join();
  bool Terminated() const { return terminated_; }
  // True from Start until the loop has ended.
  bool Running() const { return running_; }

  // The loop: StartPolling, then Cycle until terminated.
  void Execute();

  // The operator's pause: no frame is sent or read until resumed. The link
  // holds no lock while paused.
  void SetPaused(bool paused);
  bool Paused() const { return paused_; }

  LinkModeValue LinkMode() const { return static_cast<LinkModeValue>(linkMode_.load()); }
  void SetLinkMode(LinkModeValue mode);
  ThreadMessageQueue& Messages() { return messages_; }
  PortPool& Pool() { return pool_; }
  platform::Clock& Clock() { return clock_; }
  ILinkUi& Ui() { return ui_; }
  TestSequence& TestSequenceCounter() { return testSequence_; }
  const std::string& ExchangeFolder() const { return exchangeFolder_; }

  // The cycle and its steps.
  void StartPolling();
  void Cycle();
  bool SpecialMode();
  bool ReceiveStep();
  bool FrameComplete();
  bool HandlePollReply();
  void HandleSendAck();
  void RetryOrAdvance();
  void AdvanceTerminal();
  void ContinueSending();
  void HandleRequest();
  void ContinueScreen(uint8_t type);
  bool CheckRepeat(const std::string& key);
  void DeliverWaitingMessage();
  void ResetPorts();

  // Used by the translation.
  void SetLogin(int terminalNumber, const std::string& waiterCode, const std::string& waiterName);
  // Sends a single reply frame; its acknowledgement ends the exchange.
  void SendAnswer(const std::string& frame);
  void SendNextPacket();
  // Poll (0), time frame (5), test frame (85, advancing S), else a command.
  std::string BuildFrame(uint8_t terminal, uint8_t kind);

  // Link-health counting, when the program keeps it (attached to the pool
  // before Start).
  void SetHealth(LinkHealth* health) { health_ = health; }
  LinkHealth* Health() { return health_; }
  // An answer for the served terminal is ready to go out (its link latency
  // runs from here).
  void NoteAnswerReady(TDcjXx& terminal);

  // Bumped once per cycle, and per step of a test pass or a download, which
  // run inside one cycle: the service watchdog's proof that the link lives.
  platform::service::ProgressStamp progress{"link thread"};

  TMComDcj& ServedPort() { return pool_.ports[pool_.CurrentPort]; }
  TDcjXx& ServedTerminal() {
    TMComDcj& port = ServedPort();
    return port.Terminals[port.TermIndex];
  }

 private:
  void SendPacket(TMComDcj& port, TDcjXx& terminal, int index);
  void MoveToNextPort();
  void IdleWait();
  void WaitForWake(double ms);
  void LimitPackets(TDcjXx& terminal);
  // An intact frame (or a damaged one) heard from the served terminal.
  void NoteHeard(TDcjXx& terminal, bool intact);

  PortPool& pool_;
  platform::Clock& clock_;
  ILinkUi& ui_;
  std::string exchangeFolder_;
  ITranslator* translator_ = nullptr;
  ILinkModes* modes_ = nullptr;
  LinkHealth* health_ = nullptr;
  std::function<std::optional<std::string>()> hotelName_;
  std::function<std::tm()> localTime_;
  std::atomic<double> settingReplyWait_{kInitialReplyWaitMs};
  std::atomic<bool> replyWaitChanged_{false};
  TestSequence testSequence_;
  std::atomic<uint8_t> linkMode_{0};
  std::atomic<bool> paused_{false};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> running_{false};
  ThreadMessageQueue messages_;
  platform::WakeEvent wake_;
  std::thread thread_;
};

}  // namespace rovan
