/*
 * Runs the polling link on its own thread: Execute repeats Cycle until Terminate. Each Cycle
 * either lets the test or download runner use the mode line or serves one port, with ReceiveStep
 * moving through the ports via pool_.CurrentPort and adding at most one byte per call to RxBuffer.
 * A complete frame is read as a poll reply while the port's State is 0, and otherwise as the
 * acknowledgement of a sent frame. Requests that arrive in several packets are joined in
 * port.Request and, once whole, answered by HandleRequest directly or through translator_.
 * Timeouts and bad frames go to RetryOrAdvance, which repeats the exchange or moves on with
 * AdvanceTerminal.
 */
#include "rovan/link/read_thread.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <vector>

#include "platform/cp936.h"
#include "platform/exchange_files.h"
#include "rovan/link/frame_gatherer.h"
#include "rovan/link/link_health.h"

namespace rovan {

namespace {
constexpr const char* kPortUnit = "MultCom_Operate";
constexpr const char* kThreadUnit = "U_LessThread";

// Types 1 to 4 and 33 leave AnswerType unchanged, so packets sent for a screen move keep the type
// of the answer they belong to.
bool IsControlType(uint8_t type) { return (type >= 1 && type <= 4) || type == 33; }

// Orders, and the types that answer like them, stay recognised as repeats
// until a screen of their answer has gone out completely.
bool KeepsRepeatUntilSent(uint8_t type) { return type == 18 || type == 20 || type == 21; }

// The counters of the terminal being served, when the program keeps them.
template <typename Count>
void Note(TDcjXx& terminal, Count count) {
  if (terminal.Health != nullptr) count(*terminal.Health);
}

std::tm LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}
}  // namespace

TReadThread::TReadThread(PortPool& pool, platform::Clock& clock, ILinkUi& ui, std::string exchangeFolder)
    : pool_(pool), clock_(clock), ui_(ui), exchangeFolder_(std::move(exchangeFolder)) {
  // The name is read from the exchange folder on each call. A missing file, no lines or an empty
  // first line give nullopt, and BuildFrame then makes no time frame.
  hotelName_ = [this]() -> std::optional<std::string> {
    auto lines = platform::ReadLines(exchangeFolder_, "酒店名称.Txt");
    if (!lines || lines->empty() || lines->front().empty()) return std::nullopt;
    return lines->front();
  };
  localTime_ = LocalNow;
}

TReadThread::~TReadThread() {
  Terminate();
  Join();
}

// While the thread runs, only the flag is raised, and Cycle copies the value in at the start of
// its next pass, so pool_.ReplyWait is written from one thread. Before the thread starts, the
// value is set directly.
void TReadThread::SetSettingReplyWait(double ms) {
  settingReplyWait_ = ms;
  if (running_) {
    replyWaitChanged_ = true;
  } else {
    pool_.ReplyWait = ms;
  }
}

void TReadThread::Create(std::shared_ptr<IPortOpener> opener) {
  pool_.OpenPorts(std::move(opener));
  linkMode_ = 0;
}

void TReadThread::Start() {
  if (thread_.joinable()) return;
  running_ = true;
  thread_ = std::thread([this] {
    Execute();
    running_ = false;
  });
}

// The quit message and the wake signal end any wait on the wake descriptor, so the flag is seen
// without waiting out a sleep.
void TReadThread::Terminate() {
  terminated_ = true;
  messages_.Post({kMsgQuit, 0, 0});
  wake_.Signal();
}

void TReadThread::Join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TReadThread::SetLinkMode(LinkModeValue mode) {
  linkMode_ = static_cast<uint8_t>(mode);
  wake_.Signal();
}

void TReadThread::SetPaused(bool paused) {
  paused_ = paused;
  wake_.Signal();
}

void TReadThread::Execute() {
  // This thread's CP936 converter is made now, not by the first request.
  platform::Utf8ToCp936("");
  testSequence_.Reset();
  StartPolling();
  // An exception from a Cycle returns the link to mode 0, restarts every port at its first
  // terminal and is logged. The loop then goes on, so one failed exchange does not end the link.
  while (!terminated_) {
    try {
      Cycle();
    } catch (const std::exception& error) {
      linkMode_ = 0;
      ResetPorts();
      ui_.AssertLog(error.what(), kThreadUnit, __LINE__);
    } catch (...) {
      linkMode_ = 0;
      ResetPorts();
      ui_.AssertLog("unknown error", kThreadUnit, __LINE__);
    }
  }
}

void TReadThread::StartPolling() {
  for (auto& port : pool_.ports) {
    if (port.Terminals.empty()) continue;
    if (pool_.WriteFrame(port, CommandFrame(port.Terminals[port.TermIndex].Address(), kPoll))) {
      Note(port.Terminals[port.TermIndex], [](TerminalHealth& h) { h.polls.Add(); });
    }
    port.Retries = 0;
    port.State = 0;
  }
}

void TReadThread::ResetPorts() {
  pool_.CurrentPort = 0;
  for (auto& port : pool_.ports) {
    port.TermIndex = 0;
    port.Request.clear();
    port.State = 0;
  }
}

// HandleRequest runs only after ReceiveStep has gathered a frame and FrameComplete has accepted it
// as a finished poll reply. The list refresh after it waits for the main thread.
void TReadThread::Cycle() {
  progress.Bump();
  if (replyWaitChanged_.exchange(false)) pool_.ReplyWait = settingReplyWait_;
  if (paused_) {
    WaitForWake(kMaxIdleWaitMs);
    return;
  }
  if (SpecialMode()) return;
  if (!ReceiveStep()) return;
  if (!FrameComplete()) return;
  HandleRequest();
  ui_.RefreshTerminalList();
}

// Test mode runs one pass per Cycle and looks the line up by name each time, since the window may
// rename it between passes. A download runs once, after which the link returns to mode 0 and the
// pool's reply wait is restored to the setting.
bool TReadThread::SpecialMode() {
  switch (LinkMode()) {
    case LinkModeValue::Test: {
      pool_.SelectModePort();
      pool_.SettleModePort();
      bool tested = modes_ != nullptr && modes_->RunTestPass(*this);
      // Nothing to test: wait instead of spinning until the mode changes.
      if (!tested) WaitForWake(100);
      return true;
    }
    case LinkModeValue::Download:
      pool_.SelectModePort();
      pool_.SettleModePort();
      if (modes_ != nullptr) modes_->RunDownload(*this);
      linkMode_ = 0;
      pool_.ReplyWait = settingReplyWait_;
      if (modes_ != nullptr) modes_->DownloadFinished();
      return true;
    default:
      return false;
  }
}

// Returns true only when the served port holds a complete frame in RxBuffer; CurrentPort is then
// left on that port for FrameComplete.
bool TReadThread::ReceiveStep() {
  try {
    // Host notices outside a reply wait answer a request whose wait is over.
    size_t late = messages_.DiscardAll(kMsgHost);
    if (late > 0 && health_ != nullptr) health_->Program().hostAnswersLate.Add(late);
    if (pool_.ports.empty()) {
      // Nothing to poll: rest until told to end or to change mode.
      WaitForWake(kMaxIdleWaitMs);
      return false;
    }
    if (pool_.CurrentPort >= pool_.ports.size() || LinkMode() != LinkModeValue::Normal) return false;
    TMComDcj& port = ServedPort();
    // A lost line waits, untouched, until it is opened again.
    if (!port.Terminals.empty() && !port.Lost) {
      auto byte = pool_.ReadByte(port);
      if (!byte && clock_.NowMs() - port.LastActivity > pool_.ReplyWait) {
        byte = pool_.ReadByte(port);
        if (!byte) {
          // A timeout is counted only when nothing was heard since the last send and that send
          // went out whole.
          if (!port.HeardSinceSent && port.LastSentWhole) Note(ServedTerminal(), [](TerminalHealth& h) { h.timeouts.Add(); });
          RetryOrAdvance();
          return false;
        }
      }
      if (byte) {
        port.LastActivity = clock_.NowMs();
        switch (GatherByte(port.RxBuffer, *byte)) {
          case Gathered::Frame:
            port.HeardSinceSent = true;
            if (port.Health != nullptr) port.Health->framesIn.Add();
            return true;
          case Gathered::Overflow:
            Note(ServedTerminal(), [](TerminalHealth& h) { h.badFrames.Add(); });
            RetryOrAdvance();
            return false;
          // While the bytes of a frame are still arriving, the port is not left, so the next Cycle
          // reads it again.
          case Gathered::Nothing:
            return false;
        }
      }
    }
    // Lost lines are reopened and the idle wait is taken once per round, when the round is at port
    // 0.
    if (pool_.CurrentPort == 0) {
      pool_.ReopenLostLines();
      IdleWait();
    }
    pool_.CurrentPort = (pool_.CurrentPort + 1) % pool_.ports.size();
  } catch (const std::exception& error) {
    ui_.AssertLog(error.what(), kPortUnit, __LINE__);
  }
  return false;
}

void TReadThread::IdleWait() {
  // In place of one short sleep per silent pass: sleep until a line has a
  // byte, the earliest reply wait runs out, or the thread is woken.
  std::vector<int> fds{wake_.Fd()};
  // fds[0] is the wake descriptor and owners[i] belongs to fds[i + 1], so a ready index n maps to
  // owners[n − 1].
  std::vector<TMComDcj*> owners;
  double now = clock_.NowMs();
  double earliest = std::numeric_limits<double>::infinity();
  for (auto& port : pool_.ports) {
    if (port.Terminals.empty() || port.Lost) continue;
    if (port.Handle && port.Handle->Buffered() > 0) return;  // input already here
    earliest = std::min(earliest, port.LastActivity + pool_.ReplyWait);
    int fd = port.Handle ? port.Handle->Fd() : -1;
    if (fd >= 0) {
      fds.push_back(fd);
      owners.push_back(&port);
    }
  }
  // The reply wait has run out once now − LastActivity exceeds it; a lost
  // line may be due to be opened again before that.
  double wakeAt = std::min(earliest + 0.1, pool_.NextReopenAt());
  // With LastActivity 1000, ReplyWait 60, now 1030 and no lost line, wakeAt is 1060.1 and the wait
  // 30.1 ms. With no port to watch and none lost, the wait is kMaxIdleWaitMs.
  double wait = std::isinf(wakeAt) ? kMaxIdleWaitMs : std::clamp(wakeAt - now, 0.0, kMaxIdleWaitMs);
  if (wait <= 0) return;
  int ready = clock_.WaitReadable(fds, wait);
  if (ready == 0) {
    wake_.Clear();
  } else if (ready > 0) {
    TMComDcj& port = *owners[static_cast<size_t>(ready - 1)];
    // Readable without data: the device hung up (a USB adapter pulled out).
    if (port.Handle->QueuedBytes() <= 0) pool_.LoseLine(port, "the device hung up");
  }
}

void TReadThread::WaitForWake(double ms) {
  int fds[1] = {wake_.Fd()};
  // The wake flag is cleared only when it is what ended the wait.
  if (clock_.WaitReadable(fds, ms) == 0) wake_.Clear();
}

void TReadThread::MoveToNextPort() { pool_.CurrentPort = (pool_.CurrentPort + 1) % pool_.ports.size(); }

// In State 0 a poll went unanswered. If packets of a request were already taken, the next one is
// asked for again and other ports are served meanwhile; otherwise the terminal is left. In any
// other State a sent frame went unacknowledged and is resent without moving off the port. Both
// cases give up after kMaxRepeats.
void TReadThread::RetryOrAdvance() {
  TMComDcj& port = ServedPort();
  TDcjXx& terminal = ServedTerminal();
  if (port.State == 0) {
    if (port.LastIndex > 0 && port.Retries < kMaxRepeats) {
      ++port.Retries;
      if (pool_.WriteFrame(port, CommandFrame(terminal.Address(), kRepeatPacket))) {
        Note(terminal, [](TerminalHealth& h) { h.retries.Add(); });
      }
      MoveToNextPort();
    } else {
      AdvanceTerminal();
    }
  } else {
    if (port.Retries < kMaxRepeats) {
      ++port.Retries;
      // The copy keeps the bytes apart from port.LastSent, which WriteFrame reassigns from them.
      std::string again = port.LastSent;
      if (pool_.WriteFrame(port, again)) Note(terminal, [](TerminalHealth& h) { h.retries.Add(); });
    } else {
      AdvanceTerminal();
    }
  }
}

// Clears the port's exchange state and moves to the next terminal in turn. It offers that terminal
// its queued messages if it has any, otherwise polls it, then moves on to the next port. An offer
// is not counted as a poll.
void TReadThread::AdvanceTerminal() {
  TMComDcj& port = ServedPort();
  port.Retries = 0;
  port.State = 0;
  port.Request.clear();
  port.LastIndex = 0;
  port.SendingSingleFrame = false;
  port.TermIndex = static_cast<int>((static_cast<size_t>(port.TermIndex) + 1) % port.Terminals.size());
  TDcjXx& terminal = port.Terminals[port.TermIndex];
  bool pending;
  {
    std::lock_guard lock(pool_.messageLock);
    pending = terminal.PendingCount > 0;
  }
  if (pending) {
    terminal.State = kOfferedState;
    pool_.WriteFrame(port, CommandFrame(terminal.Address(), kOfferMessages));
  } else {
    terminal.State = 0;
    if (pool_.WriteFrame(port, CommandFrame(terminal.Address(), kPoll))) Note(terminal, [](TerminalHealth& h) { h.polls.Add(); });
  }
  MoveToNextPort();
}

bool TReadThread::FrameComplete() {
  if (ServedPort().State == 0) return HandlePollReply();
  HandleSendAck();
  return false;
}

// A payload starting with count and index bytes is one packet of a request; a one-byte payload of
// 0xFF is a whole request with no data. Indices start at 1: a packet is new when its index is
// LastIndex + 1 and a repeat when it equals LastIndex; any other index counts as a bad frame.
bool TReadThread::HandlePollReply() {
  TMComDcj& port = ServedPort();
  TDcjXx& terminal = ServedTerminal();
  ui_.LogFrame(port.RxBuffer, "Rx" + port.PortName);
  ParsedFrame frame = ParseFrame(terminal.Address(), port.RxBuffer);
  NoteHeard(terminal, frame.accepted);
  if (!frame.accepted || frame.type == kRepeatPacket) {
    RetryOrAdvance();
    return false;
  }
  if (frame.type == kNoType) return true;  // empty reply: State stays as it is
  if (frame.payload == "\xFF") {
    terminal.State = frame.type;
    return true;
  }
  if (frame.payload.size() < 2) {
    RetryOrAdvance();
    return false;
  }
  int count = Byte(frame.payload[0]);
  int index = Byte(frame.payload[1]);
  std::string_view data = std::string_view(frame.payload).substr(2);
  bool next = index == port.LastIndex + 1;
  if (!next && index != port.LastIndex) {
    Note(terminal, [](TerminalHealth& h) { h.badFrames.Add(); });
    RetryOrAdvance();
    return false;
  }
  // The final packet is accepted only as a new one: with count 3, after packets 1 and 2 are
  // joined, index 3 completes the request.
  if (index == count) {
    if (!next) {
      Note(terminal, [](TerminalHealth& h) { h.badFrames.Add(); });
      RetryOrAdvance();
      return false;
    }
    port.Request += data;
    terminal.State = frame.type;
    terminal.RecordLen = static_cast<int>(data.size());
    return true;
  }
  // More packets follow. A repeat of the packet already taken (our
  // acknowledgement was lost) is acknowledged again but not joined twice.
  if (next) {
    port.Request += data;
    ++port.LastIndex;
  }
  // The acknowledgement asks for the next packet; returning false keeps HandleRequest from running
  // before the request is whole.
  pool_.WriteFrame(port, CommandFrame(terminal.Address(), kAckPacket));
  port.Retries = 0;
  return false;
}

void TReadThread::HandleSendAck() {
  TMComDcj& port = ServedPort();
  ui_.LogFrame(port.RxBuffer, "Rx" + port.PortName);
  ParsedFrame frame = ParseFrame(ServedTerminal().Address(), port.RxBuffer);
  NoteHeard(ServedTerminal(), frame.accepted);
  if (!frame.accepted || frame.type == kRepeatPacket) {
    RetryOrAdvance();
    return;
  }
  ContinueSending();
}

// The packets of one screen go out one after another, each after the previous one is acknowledged.
// Sending stops at a multiple of kPacketsPerScreen, at the end of the packets, or after a single
// frame; further screens go out only on a type 3 or 4 request.
void TReadThread::ContinueSending() {
  TMComDcj& port = ServedPort();
  TDcjXx& terminal = ServedTerminal();
  int next = terminal.NextPacket;
  if (!port.SendingSingleFrame && next % kPacketsPerScreen != 0 &&
      next < static_cast<int>(terminal.Packets.size())) {
    port.Retries = 0;
    SendPacket(port, terminal, next);
    ++terminal.NextPacket;
    return;
  }
  // The answer (or its first screen, or a single frame) has arrived whole.
  Note(terminal, [this](TerminalHealth& h) {
    // An answerReadyAtMs of -1 means no answer is being timed, so each answer is measured only
    // once.
    if (h.answerReadyAtMs < 0) return;
    h.answersSent.Add();
    h.linkLatency.Observe((clock_.NowMs() - h.answerReadyAtMs) / 1000.0);
    h.answerReadyAtMs = -1;
  });
  try {
    if (!terminal.RepeatKey.empty()) {
      uint8_t type = Byte(terminal.RepeatKey[0]);
      // Clearing the key once the answer has gone out makes the next identical request of these
      // types be answered afresh.
      if (KeepsRepeatUntilSent(type) || type == 36) terminal.RepeatKey.clear();
    }
  } catch (const std::exception& error) {
    ui_.AssertLog(error.what(), kPortUnit, __LINE__);
  }
  AdvanceTerminal();
}

// Type 0 means there is no request. A time request clears the login for that terminal number and
// is answered with a time frame; when BuildFrame gives none, WriteFrame sends nothing but still
// keeps the timing. Types kTimeType, 29 and 30 reach the translator without the repeat check, and
// other requests are keyed by type and request bytes.
void TReadThread::HandleRequest() {
  TDcjXx& terminal = ServedTerminal();
  uint8_t type = terminal.State;
  if (type == 0) return;
  if (!IsControlType(type)) terminal.AnswerType = type;
  if (type == kTimeType) {
    SetLogin(terminal.Address(), "", "");
    SendAnswer(BuildFrame(terminal.Address(), kTimeType));
  }
  if (type < kTimeType) {
    ContinueScreen(type);
    return;
  }
  if (type == kOfferedState) {
    DeliverWaitingMessage();
    return;
  }
  if (type == kTimeType || type == 29 || type == 30) {
    if (translator_ != nullptr) translator_->Translate(*this, ServedPort(), terminal);
    return;
  }
  std::string key(1, Char(type));
  key += ServedPort().Request;
  if (CheckRepeat(key)) return;
  if (translator_ != nullptr) translator_->Translate(*this, ServedPort(), terminal);
}

// With P packets per screen, type 3 goes back one screen and type 4 goes forward one. After two
// screens NextPacket is 2P: type 3 gives (2P − 1) / P × P − P = 0, and type 4 gives 2P, capped at
// the start of the last whole screen. When the packets fill whole screens exactly, that cap equals
// their count and nothing is sent.
void TReadThread::ContinueScreen(uint8_t type) {
  TDcjXx& terminal = ServedTerminal();
  int pieces = static_cast<int>(terminal.Packets.size());
  if (type == 3) {
    terminal.NextPacket = std::max((terminal.NextPacket - 1) / kPacketsPerScreen * kPacketsPerScreen - kPacketsPerScreen, 0);
    SendNextPacket();
  } else if (type == 4) {
    terminal.NextPacket =
        std::min(terminal.NextPacket / kPacketsPerScreen * kPacketsPerScreen, pieces / kPacketsPerScreen * kPacketsPerScreen);
    SendNextPacket();
  }
}

bool TReadThread::CheckRepeat(const std::string& key) {
  TDcjXx& terminal = ServedTerminal();
  double now = clock_.NowMs();
  // For types 18, 20 and 21 the window restarts with every request, so their key stays a repeat
  // while requests keep coming, until ContinueSending clears it.
  if (KeepsRepeatUntilSent(Byte(key[0]))) terminal.RepeatTime = now;
  // A repeat needs the same key within kRepeatWindowMs and some stored packets. It is answered by
  // resending the stored packets from the first one, without going to the translator.
  if (now < terminal.RepeatTime + kRepeatWindowMs && key == terminal.RepeatKey && !terminal.Packets.empty()) {
    Note(terminal, [now](TerminalHealth& h) {
      h.repeats.Add();
      h.answerReadyAtMs = now;
    });
    terminal.NextPacket = 0;
    SendNextPacket();
    return true;
  }
  terminal.RepeatKey = key;
  terminal.RepeatTime = now;
  terminal.Packets.clear();
  return false;
}

// An empty queue resets PendingCount so that AdvanceTerminal stops offering messages; the frame is
// sent after the lock is released.
void TReadThread::DeliverWaitingMessage() {
  TDcjXx& terminal = ServedTerminal();
  std::string frame;
  {
    std::lock_guard lock(pool_.messageLock);
    if (terminal.MessageQueue.empty()) {
      terminal.PendingCount = 0;
      return;
    }
    frame = std::move(terminal.MessageQueue.front());
    terminal.MessageQueue.pop_front();
    terminal.PendingCount = std::max(terminal.PendingCount - 1, 0);
  }
  SendAnswer(frame);
}

// Every terminal on every port whose number parses to terminalNumber is updated, and
// displayVersion rises once per call even when none matches. An empty waiter code sets LoginFlag
// to '0'.
void TReadThread::SetLogin(int terminalNumber, const std::string& waiterCode, const std::string& waiterName) {
  double now = clock_.NowMs();
  // The monitoring list reads these fields from the main thread.
  std::lock_guard guard(pool_.displayLock);
  ++pool_.displayVersion;
  for (auto& port : pool_.ports) {
    for (auto& terminal : port.Terminals) {
      if (std::atoi(terminal.Number.c_str()) != terminalNumber) continue;
      terminal.LoginFlag = waiterCode.empty() ? '0' : '1';
      Note(terminal, [&](TerminalHealth& h) { h.waiterCode.Set(PackWaiterCode(waiterCode)); });
      terminal.WaiterCode = waiterCode;
      terminal.WaiterName = waiterName;
      terminal.LoginTime = now;
    }
  }
}

void TReadThread::NoteHeard(TDcjXx& terminal, bool intact) {
  Note(terminal, [intact](TerminalHealth& h) {
    if (intact) {
      h.answers.Add();
      h.lastHeardUnixMs.Set(UnixNowMs());
    } else {
      h.badFrames.Add();
    }
  });
}

void TReadThread::NoteAnswerReady(TDcjXx& terminal) {
  Note(terminal, [this](TerminalHealth& h) { h.answerReadyAtMs = clock_.NowMs(); });
}

void TReadThread::SendAnswer(const std::string& frame) {
  TMComDcj& port = ServedPort();
  port.State = 1;
  port.SendingSingleFrame = true;
  pool_.WriteFrame(port, frame);
}

void TReadThread::LimitPackets(TDcjXx& terminal) {
  // The packet count travels in one byte.
  if (terminal.Packets.size() <= static_cast<size_t>(kMaxPacketsPerAnswer)) return;
  ui_.AssertLog("answer of " + std::to_string(terminal.Packets.size()) + " pieces for terminal " + terminal.Number +
                    " cut to " + std::to_string(kMaxPacketsPerAnswer),
                kThreadUnit, __LINE__);
  terminal.Packets.resize(kMaxPacketsPerAnswer);
}

// index counts from 0 within Packets but goes out counted from 1 along with the total, the same
// way HandlePollReply reads incoming packets.
void TReadThread::SendPacket(TMComDcj& port, TDcjXx& terminal, int index) {
  pool_.WriteFrame(port, PacketFrame(terminal.Address(), terminal.AnswerType, static_cast<int>(terminal.Packets.size()),
                                     index + 1, terminal.Packets[static_cast<size_t>(index)]));
}

void TReadThread::SendNextPacket() {
  TMComDcj& port = ServedPort();
  TDcjXx& terminal = ServedTerminal();
  LimitPackets(terminal);
  // LimitPackets runs first so the count in every frame fits. Past the last packet nothing is
  // sent, and State is left unchanged.
  if (terminal.NextPacket >= static_cast<int>(terminal.Packets.size())) return;
  port.State = 1;
  port.SendingSingleFrame = false;
  SendPacket(port, terminal, terminal.NextPacket);
  ++terminal.NextPacket;
}

// kTimeType gives a time frame only when the name lookup succeeds, and an empty string otherwise;
// kTestType takes the next test sequence number.
std::string TReadThread::BuildFrame(uint8_t terminal, uint8_t kind) {
  if (kind == kTimeType) {
    auto name = hotelName_ ? hotelName_() : std::nullopt;
    if (!name) return {};
    return TimeFrame(terminal, *name, localTime_());
  }
  if (kind == kTestType) return TestFrame(terminal, testSequence_.Next());
  return CommandFrame(terminal, kind);
}

}  // namespace rovan
