#pragma once
// The pool of base-station lines: the register, opening the lines, byte reads
// and frame writes for the polling link, and the single-line exchange used in
// test and download mode.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "rovan/link/link_ui.h"
#include "rovan/link/register_types.h"

namespace rovan {

inline constexpr int kMaxQueuedInput = 4096;
inline constexpr double kInitialReplyWaitMs = 60;
inline constexpr double kFirstReopenMs = 1000;
inline constexpr double kLongestReopenMs = 5000;

class PortPool {
 public:
  PortPool(platform::Clock& clock, ILinkUi& ui) : clock_(clock), ui_(ui) {}

  // Reads TXT/基站.Txt and TXT/点菜机.Txt. Either unreadable: the pool stays
  // empty and false is returned.
  bool LoadRegister(const std::string& exchangeFolder);
  // Opens every line; one that does not open is reported as the system says
  // and then tried again as a lost line. `opener` is kept for that.
  void OpenPorts(std::shared_ptr<IPortOpener> opener);
  void ClosePorts();

  // The line's device is gone: it is closed, the loss is logged and shown
  // once, and it is opened again later. The link leaves it alone meanwhile.
  void LoseLine(TMComDcj& port, const std::string& reason);
  // Opens again the lost lines whose time has come; back-off on failure.
  void ReopenLostLines();
  // Logs what an opened line got asking for low latency, the first time
  // and whenever it changes, and keeps it for the metrics.
  void SayLatency(TMComDcj& port, const std::optional<platform::LineLatency>& got);
  // When the next lost line is due to be opened again (infinity: none).
  double NextReopenAt() const;

  std::optional<uint8_t> ReadByte(TMComDcj& port);
  // Writes a frame; bytes still queued from the terminal are thrown away
  // first. The reply wait then runs from the frame's estimated end. True
  // when the line took the frame whole: only then is it counted as sent.
  bool WriteFrame(TMComDcj& port, std::string_view bytes);
  void PurgeInput(TMComDcj& port);

  // Mode exchange on the line named ModePortName. The window names the line
  // (SetModePortName) while the link may still be ending a test pass.
  void SetModePortName(const std::string& name);
  void SelectModePort();
  // The mode line's last poll may still be answered: lets its reply wait
  // run out and drops what came, so that a late poll reply is not taken for
  // the answer to the first test frame or download notice.
  void SettleModePort();
  // The mode line is gone (its adapter pulled out). It is opened again only
  // by polling, so a mode exchange on it can reach nobody until it ends.
  bool ModeLineLost() const { return ModePort != nullptr && ModePort->Lost; }
  // Sleeps `ms` (a pause of the mode exchange), ending early when the mode
  // line hangs up meanwhile, which loses it.
  void SleepWatchingModeLine(double ms);
  void SendModeFrame(std::string_view bytes);
  std::optional<uint8_t> ReadModeByte();
  std::string ReceiveModeFrame();
  void PurgeModeInput();
  bool SendWithRetries(const std::string& frame, int tries);

  // Main thread: hands a finished short-message frame to a terminal.
  void QueueMessage(TDcjXx& terminal, std::string frame);

  // Time a frame of `length` bytes takes on the line, plus a margin.
  static double FrameTimeMs(size_t length) { return (static_cast<double>(length) + 8) / 900.0 * 1000.0; }

  std::vector<TMComDcj> ports;
  size_t CurrentPort = 0;
  double ReplyWait = kInitialReplyWaitMs;
  std::string ModePortName;
  TMComDcj* ModePort = nullptr;  // the ModeHandle: the pool port used in mode exchange
  double ModeTxEnd = 0;
  double ModeGap = 0;
  // Held by the main thread adding messages and the link thread taking them.
  std::mutex messageLock;
  // Guards what the monitoring list shows of a terminal (LoginFlag,
  // WaiterName): the link writes them, the main thread reads them.
  std::mutex displayLock;
  std::mutex modeNameLock;
  // Raised with every change of those fields, under displayLock.
  uint64_t displayVersion = 0;

 private:
  void ReportLineError(TMComDcj& port, const std::string& what, int line);
  // Hands a frame to the line: the count it took, -1 when it failed (and is
  // lost). A frame not taken whole starts an episode of held output.
  int TakeFrame(TMComDcj& port, std::string_view bytes);

  platform::Clock& clock_;
  ILinkUi& ui_;
  std::shared_ptr<IPortOpener> opener_;
};

}  // namespace rovan
