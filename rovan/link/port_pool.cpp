/*
 * Holds the base-station lines and their terminals and does every byte-level read and write on
 * them. LoadRegister fills ports from two exchange files, and OpenPorts opens each line through a
 * kept opener. A line that fails to open or later errors goes through LoseLine, and
 * ReopenLostLines then retries it with a growing delay. Polling reads single bytes with ReadByte
 * and sends with WriteFrame, which also restarts the port's reply clock. The mode exchange uses
 * the one port ModePort, picked by name; SendModeFrame sets ModeTxEnd and ModeGap, which
 * ReceiveModeFrame uses to time the reply.
 */
#include "rovan/link/port_pool.h"

#include "rovan/link/link_health.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/exchange_files.h"
#include "rovan/link/frame_codec.h"
#include "rovan/link/frame_gatherer.h"
#include "rovan/link/text_fields.h"

namespace rovan {

namespace {
constexpr const char* kUnit = "MultCom_Operate";

// Only single-byte letters are folded through tolower, so every other byte must match exactly; the
// unsigned char cast keeps negative char values out of tolower.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}
}  // namespace

// atoi stops at the first non-digit and gives 0 when no digit leads, so "12A" gives 12;
// LoadRegister keeps only numbers from 1 to 253, which fit the byte.
uint8_t TDcjXx::Address() const { return static_cast<uint8_t>(std::atoi(Number.c_str())); }

// Because ports is cleared first, a failed file read leaves the pool empty rather than holding an
// older register.
bool PortPool::LoadRegister(const std::string& exchangeFolder) {
  ports.clear();
  auto stations = platform::ReadLines(exchangeFolder, "基站.Txt");
  auto terminals = platform::ReadLines(exchangeFolder, "点菜机.Txt");
  if (!stations || !terminals) return false;
  std::vector<std::string> stationNumbers;
  for (const auto& line : *stations) {
    if (TrimBlanks(line).empty()) continue;
    TMComDcj port;
    // The port name is the last four characters of a station line, or the whole line when it has
    // four or fewer. The station number is its first character, so "1 COM3" gives port "COM3" and
    // station "1".
    port.PortName = TrimBlanks(line.size() > 4 ? std::string_view(line).substr(line.size() - 4) : std::string_view(line));
    stationNumbers.push_back(TrimBlanks(line.substr(0, 1)));
    ports.push_back(std::move(port));
  }
  // Every terminal line is checked against every station, so a terminal joins each port whose
  // station number matches its own last character. Its number is its first three characters: a
  // line "012 ... 1" joins station "1" as 12.
  for (size_t s = 0; s < ports.size(); ++s) {
    for (const auto& line : *terminals) {
      if (TrimBlanks(line).empty()) continue;
      std::string station = TrimBlanks(line.substr(line.size() - 1));
      if (!SameIgnoringCase(station, stationNumbers[s])) continue;
      TDcjXx terminal;
      terminal.Number = line.substr(0, 3);
      int address = std::atoi(terminal.Number.c_str());
      if (address < 1 || address > 253) {
        // 0, 254 and 255 cannot be sent as an address without breaking frames.
        ui_.AssertLog("terminal number '" + terminal.Number + "' is not 1 to 253; line skipped", "TransTxt", __LINE__);
        continue;
      }
      ports[s].Terminals.push_back(std::move(terminal));
    }
  }
  return true;
}

// Only CannotOpen and CannotConfigure bring up a message box. Every port that gets no handle,
// whatever the error, becomes a lost line, which ReopenLostLines later retries through the kept
// opener.
void PortPool::OpenPorts(std::shared_ptr<IPortOpener> opener) {
  opener_ = std::move(opener);
  for (auto& port : ports) {
    OpenedPort opened = opener_->Open(port.PortName);
    if (opened.error == platform::SerialOpenError::CannotOpen) {
      ui_.ShowMessage("打开通信端口(" + port.PortName + ")错误!", "提示");
    } else if (opened.error == platform::SerialOpenError::CannotConfigure) {
      ui_.ShowMessage("通信端口(" + port.PortName + ")设置错误!", "提示");
    }
    port.Handle = std::move(opened.port);
    if (!port.Handle) LoseLine(port, opened.detail.empty() ? "it does not open" : opened.detail);
    SayLatency(port, opened.latency);
  }
}

// Every reading goes to the metrics, but a log line is written only when the reading differs from
// the last one logged, so a line reopened with the same result is logged once.
void PortPool::SayLatency(TMComDcj& port, const std::optional<platform::LineLatency>& got) {
  if (!got) return;
  if (port.Health != nullptr) port.Health->latency.Record(*got);
  if (port.LatencySaid == got) return;
  port.LatencySaid = got;
  ui_.AssertLog(port.PortName + ": " + got->Describe(), kUnit, __LINE__);
}

// The handle is dropped on every call, but counting, logging and the reopen schedule happen only
// on the first call of a loss, because the Lost flag guards them.
void PortPool::LoseLine(TMComDcj& port, const std::string& reason) {
  port.Handle.reset();
  if (port.Lost) return;
  double now = clock_.NowMs();
  port.Lost = true;
  port.LostSince = now;
  port.ReopenDelay = kFirstReopenMs;
  port.ReopenAt = now + kFirstReopenMs;
  if (port.Health != nullptr) {
    port.Health->up.Set(0);
    port.Health->losses.Add();
    port.Health->lostSinceUnixMs.Set(UnixNowMs());
  }
  ui_.AssertLog(port.PortName + ": line lost (" + reason + "); opening it again every 1 to 5 s", kUnit, __LINE__);
  ui_.ShowLineState(port.PortName, false);
}

void PortPool::ReopenLostLines() {
  if (opener_ == nullptr) return;
  double now = clock_.NowMs();
  for (auto& port : ports) {
    if (!port.Lost || now < port.ReopenAt) continue;
    OpenedPort opened = opener_->Open(port.PortName);
    if (!opened.port) {
      // Each failed reopen doubles the delay up to the cap: 1000, 2000, 4000, then 5000 ms.
      // LoseLine resets it for the next loss.
      port.ReopenDelay = std::min(port.ReopenDelay * 2, kLongestReopenMs);
      port.ReopenAt = now + port.ReopenDelay;
      continue;
    }
    port.Handle = std::move(opened.port);
    SayLatency(port, opened.latency);
    // Opening takes its time (a USB adapter answers each setting): the line
    // was lost until now, and its reply wait starts from now.
    double back = clock_.NowMs();
    port.Lost = false;
    port.LineErrorReported = false;
    // The wait for the frame that was out when the line went is over: the
    // cycle goes on from there (a repeat, or the next terminal).
    port.RxBuffer.clear();
    // Placing LastActivity just past the reply wait makes the next ReceiveStep treat the served
    // terminal as timed out at once. With ReplyWait 60 and back at 10000, LastActivity is 9939,
    // and 61 ms count as passed.
    port.LastActivity = back - ReplyWait - 1;
    if (port.Health != nullptr) {
      port.Health->up.Set(1);
      port.Health->returns.Add();
      port.Health->lostMs.Add(static_cast<uint64_t>(std::max(0.0, back - port.LostSince)));
      port.Health->lostSinceUnixMs.Set(0);
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", (back - port.LostSince) / 1000.0);
    ui_.AssertLog(port.PortName + ": line back after " + seconds + " s; polling resumes", kUnit, __LINE__);
    ui_.ShowLineState(port.PortName, true);
  }
}

double PortPool::NextReopenAt() const {
  double next = std::numeric_limits<double>::infinity();
  for (const auto& port : ports) {
    if (port.Lost) next = std::min(next, port.ReopenAt);
  }
  return next;
}

void PortPool::ClosePorts() {
  ModePort = nullptr;
  for (auto& port : ports) port.Handle.reset();
}

void PortPool::ReportLineError(TMComDcj& port, const std::string& what, int line) {
  if (port.LineErrorReported) return;
  port.LineErrorReported = true;
  ui_.AssertLog(port.PortName + ": " + what, kUnit, line);
}

// Returns nullopt when there is no handle, nothing is queued, an error occurs or a backlog is
// dropped. A negative queue count means the line itself failed, so it is lost.
std::optional<uint8_t> PortPool::ReadByte(TMComDcj& port) {
  if (!port.Handle) return std::nullopt;
  int queued = port.Handle->QueuedBytes();
  if (queued < 0) {
    LoseLine(port, std::string("the line reports an error: ") + std::strerror(errno));
    return std::nullopt;
  }
  if (queued == 0) return std::nullopt;
  if (queued > kMaxQueuedInput) {
    port.Handle->PurgeInput();
    return std::nullopt;
  }
  auto byte = port.Handle->ReadByte();
  if (!byte) {
    // errno is taken right away, before other calls can change it. EAGAIN, EWOULDBLOCK and EINTR
    // keep the line and are logged once; any other failure loses it.
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
      ReportLineError(port, "a queued byte could not be read", __LINE__);
    } else {
      LoseLine(port, std::string("read failed: ") + std::strerror(error));
    }
  } else {
    port.LineErrorReported = false;
    if (port.Health != nullptr) port.Health->bytesIn.Add();
  }
  return byte;
}

void PortPool::PurgeInput(TMComDcj& port) {
  if (port.Handle && port.Handle->QueuedBytes() > 0) port.Handle->PurgeBoth();
}

// Callers must check that the handle is set. A held-output episode starts with the first partial
// write and is logged with its counts, such as 3 of 12 bytes. Further partial writes are not
// logged, and the next whole write ends the episode and logs how long it lasted.
int PortPool::TakeFrame(TMComDcj& port, std::string_view bytes) {
  int taken = port.Handle->Write(bytes);
  if (taken < 0) {
    LoseLine(port, std::string("write failed: ") + std::strerror(errno));
    return -1;
  }
  bool whole = static_cast<size_t>(taken) == bytes.size();
  if (!whole && !port.OutputHeld) {
    port.OutputHeld = true;
    port.OutputHeldSince = clock_.NowMs();
    if (port.Health != nullptr) port.Health->outputHeld.Set(1);
    ui_.AssertLog(port.PortName + ": the line takes no output (" + std::to_string(taken) + " of " +
                      std::to_string(bytes.size()) + " bytes of a frame taken); frames are not sent until it does",
                  kUnit, __LINE__);
  } else if (whole && port.OutputHeld) {
    port.OutputHeld = false;
    if (port.Health != nullptr) port.Health->outputHeld.Set(0);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", (clock_.NowMs() - port.OutputHeldSince) / 1000.0);
    ui_.AssertLog(port.PortName + ": the line sends again after " + seconds + " s", kUnit, __LINE__);
  }
  return taken;
}

bool PortPool::WriteFrame(TMComDcj& port, std::string_view bytes) {
  // A line without a handle still keeps its timing, so that its terminals
  // time out at the normal pace instead of being cycled through at once.
  int taken = 0;
  if (port.Handle && !bytes.empty()) {
    PurgeInput(port);
    taken = TakeFrame(port, bytes);
    if (taken >= 0 && port.Health != nullptr) {
      port.Health->bytesOut.Add(static_cast<uint64_t>(taken));
      if (static_cast<size_t>(taken) == bytes.size()) {
        port.Health->framesOut.Add();
      } else {
        port.Health->framesUnsent.Add();
      }
    }
  }
  bool whole = taken > 0 && static_cast<size_t>(taken) == bytes.size();
  port.RxBuffer.clear();
  port.HeardSinceSent = false;
  port.LastSentWhole = whole;
  port.LastSent.assign(bytes);
  // The reply wait runs from the estimated end of the frame: a 12-byte frame adds (12 + 8) / 900 ×
  // 1000 ≈ 22.2 ms.
  port.LastActivity = clock_.NowMs() + FrameTimeMs(bytes.size());
  if (taken > 0) ui_.LogFrame(std::string(bytes.substr(0, static_cast<size_t>(taken))), "Tx" + port.PortName);
  return whole;
}

void PortPool::QueueMessage(TDcjXx& terminal, std::string frame) {
  std::lock_guard lock(messageLock);
  terminal.MessageQueue.push_back(std::move(frame));
  ++terminal.PendingCount;
}

void PortPool::SetModePortName(const std::string& name) {
  std::lock_guard guard(modeNameLock);
  ModePortName = name;
}

// When several ports match the name, the last one wins; when none match, ModePort keeps its
// previous value.
void PortPool::SelectModePort() {
  std::lock_guard guard(modeNameLock);
  for (auto& port : ports) {
    if (SameIgnoringCase(port.PortName, ModePortName)) ModePort = &port;
  }
}

void PortPool::SettleModePort() {
  if (ModePort == nullptr) return;
  // With LastActivity 1000, ReplyWait 60 and now 1030, this sleeps 30 ms before the purge.
  double until = ModePort->LastActivity + ReplyWait;
  double now = clock_.NowMs();
  if (until > now) clock_.SleepMs(until - now);
  PurgeModeInput();
}

// ModeTxEnd and ModeGap are set before the handle check, so a frame on a missing line still gets a
// normal silence limit: 12 bytes with ReplyWait 60 give about 82.2 ms. Unlike WriteFrame, this
// neither purges input nor touches the port's polling state.
void PortPool::SendModeFrame(std::string_view bytes) {
  double frameTime = FrameTimeMs(bytes.size());
  ModeTxEnd = clock_.NowMs() + frameTime;
  ModeGap = frameTime + ReplyWait;
  if (ModePort == nullptr || !ModePort->Handle) return;
  int taken = TakeFrame(*ModePort, bytes);
  if (taken > 0) ui_.LogFrame(std::string(bytes.substr(0, static_cast<size_t>(taken))), "Tx");
}

std::optional<uint8_t> PortPool::ReadModeByte() {
  if (ModePort == nullptr) return std::nullopt;
  return ReadByte(*ModePort);
}

void PortPool::PurgeModeInput() {
  if (ModePort != nullptr && ModePort->Handle && ModePort->Handle->QueuedBytes() > 0) ModePort->Handle->PurgeInput();
}

void PortPool::SleepWatchingModeLine(double ms) {
  int fd = (ModePort != nullptr && ModePort->Handle) ? ModePort->Handle->Fd() : -1;
  if (fd < 0) {
    clock_.SleepMs(ms);
    return;
  }
  double end = clock_.NowMs() + ms;
  int fds[1] = {fd};
  if (clock_.WaitReadable(fds, ms) < 0) return;  // the pause ran out
  if (ModePort->Handle->QueuedBytes() <= 0) {
    LoseLine(*ModePort, "the device hung up");
    return;
  }
  // Bytes in a pause are no answer; they wait for the next purge.
  double left = end - clock_.NowMs();
  if (left > 0) clock_.SleepMs(left);
}

// Gathers bytes until GatherByte reports a frame or an overflow, or until the line stays silent
// longer than ModeGap. Each byte restarts the silence clock, so ModeGap limits the gap between
// bytes, not the whole reply; silence returns an empty string.
std::string PortPool::ReceiveModeFrame() {
  std::string buffer;
  double start = clock_.NowMs();
  for (;;) {
    auto byte = ReadModeByte();
    if (!byte) {
      double now = clock_.NowMs();
      if (now - start > ModeGap) {
        byte = ReadModeByte();
        if (!byte) break;
      } else {
        // Sleeps until a byte arrives or the silence limit has passed.
        int fd = (ModePort != nullptr && ModePort->Handle) ? ModePort->Handle->Fd() : -1;
        // The extra 0.1 ms makes the elapsed time exceed ModeGap on waking: start 0, ModeGap 82.2
        // and now 50 give a wait of 32.3 ms.
        double wait = start + ModeGap - now + 0.1;
        if (fd >= 0) {
          int fds[1] = {fd};
          // Readable without data: the device hung up (a USB adapter pulled
          // out). Waiting on would spin until the silence limit.
          if (clock_.WaitReadable(fds, wait) == 0 && ModePort->Handle->QueuedBytes() <= 0) {
            LoseLine(*ModePort, "the device hung up");
          }
        } else {
          clock_.SleepMs(wait);
        }
        continue;
      }
    }
    double now = clock_.NowMs();
    start = now;
    // The answer delay is reported only for a zero byte that arrives after the estimated end of
    // the sent frame.
    if (*byte == 0x00 && now > ModeTxEnd) ui_.ShowModeInterval(now - ModeTxEnd);
    Gathered result = GatherByte(buffer, *byte);
    if (result != Gathered::Nothing) break;
  }
  PurgeModeInput();
  return buffer;
}

// Frames shorter than two bytes are refused unsent, and the terminal address is read from the
// second byte.
bool PortPool::SendWithRetries(const std::string& frame, int tries) {
  if (frame.size() < 2) return false;
  uint8_t terminal = Byte(frame[1]);
  // What was queued before the command cannot be its answer.
  PurgeModeInput();
  SendModeFrame(frame);
  // The frame goes out once before the loop and again after each failed reply except the last, so
  // tries 3 means at most three sends and three waits. A reply of type 2 fails just as a rejected
  // one does.
  for (int attempt = 1; attempt <= tries; ++attempt) {
    std::string reply = ReceiveModeFrame();
    ui_.LogFrame(reply, "Rx");
    ParsedFrame parsed = ParseFrame(terminal, reply);
    if (parsed.accepted && parsed.type != 2) return true;
    if (attempt < tries) SendModeFrame(frame);
  }
  return false;
}

}  // namespace rovan
