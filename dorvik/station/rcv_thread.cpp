/*
 * Runs the receive thread. It drains the input ring and feeds each byte to a state machine that
 * finds the preamble, lead byte, length, 8-byte header and content. It then acts on complete
 * packets addressed to Dorvik by their four-letter code: writing requests, answering time queries,
 * updating the download lists or posting jobs for the send thread. In config mode a chunk only
 * sets the acknowledgement flag. Each chunk taken marks the thread alive and raises its hold-off
 * to at least kReceiveHoldOffMs, so polling waits while terminals talk.
 */
#include "dorvik/station/rcv_thread.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dorvik/health/dorvik_health.h"
#include "dorvik/station/station_frames.h"
#include "platform/cp936.h"
#include "platform/exchange_files.h"

namespace dorvik {

namespace {
// The default source of local time for the time reply.
std::tm LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

// The acknowledgement is recognised by its first five bytes only, so a shorter entry never counts.
bool IsAck(std::string_view entry) { return entry.size() >= 5 && entry.substr(0, 5) == ConfigModeAcknowledge(); }
}  // namespace

TRcvThread::TRcvThread(platform::Clock& clock, InputRing& ring, StationState& state, IStationUi& ui,
                       IRequestSink& requests, std::function<void(const std::string&)> trace)
    : TMyThread(clock),
      ring_(ring),
      station_(state),
      ui_(ui),
      requests_(requests),
      trace_(std::move(trace)),
      localTime_(LocalNow) {
  content_.fill(' ');
}

TRcvThread::~TRcvThread() { Stop(); }

void TRcvThread::Stop() {
  Terminate();
  if (thread_.joinable()) thread_.join();
}

void TRcvThread::Start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { Execute(); });
}

void TRcvThread::Terminate() {
  // Waking the ring makes a WaitForInput in progress return, so the loop sees the flag at once.
  terminated_ = true;
  ring_.Wake();
}

void TRcvThread::Execute() {
  while (!terminated_) {
    progress.Bump();
    // New input, a request that may move on, and the end all wake the wait;
    // the time-out only lets a waiting request see its 15 s run out.
    int wait = std::clamp(requests_.ServicePending(), 1, kIdleWakeMs);
    if (!DrainRing()) ring_.WaitForInput(wait);
  }
}

bool TRcvThread::DrainRing() {
  bool took = false;
  std::string entry;
  // Once terminated no more input is taken: what it would call on may be
  // going away.
  while (!terminated_ && ring_.Pop(entry)) {
    took = true;
    MarkAlive();
    HoldOffAtLeast(kReceiveHoldOffMs);
    if (station_.configMode) {
      // The station's answer to the configuration command is unframed.
      station_.ackFlag = IsAck(entry) ? 1 : 0;
    } else {
      for (size_t i = 0; i < entry.size(); ++i) {
        if (terminated_) {
          trace_("ending: " + std::to_string(entry.size() - i) + " received bytes not read");
          break;
        }
        Feed(static_cast<uint8_t>(entry[i]));
      }
    }
    MarkAlive();
  }
  if (took) ring_.ReduceIndices();
  return took;
}

void TRcvThread::SetState(ReceiveState state, const char* text) {
  state_ = state;
  if (text != nullptr) ui_.ShowState(text);
}

std::string TRcvThread::Code(const uint8_t* header) const { return std::string(reinterpret_cast<const char*>(header + 4), 4); }

void TRcvThread::Feed(uint8_t b) {
  // Three zero bytes in a row, in any state, restart framing at Free1; any other byte breaks the
  // run.
  if (b == 0x00) {
    if (++zeroRun_ == 3) {
      zeroRun_ = 0;
      SetState(ReceiveState::Free1, "state = STATE_FREE1");
    }
  } else {
    zeroRun_ = 0;
  }
  switch (state_) {
    case ReceiveState::Free:
      break;
    case ReceiveState::Free1:
      // Zeros after the preamble are not a lead byte; the shared byte keeps
      // the last real one, so a reply never leaves with 0x00 there.
      if (b != 0x00) {
        station_.leadByte = b;
        state_ = ReceiveState::RcvLength;
      }
      break;
    case ReceiveState::RcvLength:
      headerCount_ = 0;
      header_[0] = b;
      // A length below 7 other than 1 leaves the state at RcvLength, so the next byte is taken as
      // the length instead.
      if (b == 0x01) {
        state_ = ReceiveState::Free;  // a frame to ignore up to the next preamble
      } else if (b >= 0x07) {
        headerCount_ = 1;
        SetState(ReceiveState::RcvHeader, "state = STATE_RCV_HEADER");
      }
      break;
    case ReceiveState::RcvHeader:
      header_[headerCount_++] = b;
      if (headerCount_ == 8) HeaderComplete();
      break;
    case ReceiveState::RcvContent:
      if (contentCount_ < kContentArea) {
        content_[contentCount_] = static_cast<char>(b);
        // dirty_ marks how far the area has been written since the last blanking.
        if (contentCount_ >= dirty_) dirty_ = contentCount_ + 1;
      } else {
        // Only a stream that never completes its message gets here: nothing
        // is written past the area, and the message is not used.
        discard_ = true;
        if (!overflowTraced_) trace_("message longer than the content area: discarded");
        overflowTraced_ = true;
      }
      --expected_;
      ++contentCount_;
      if (expected_ <= 0) PacketComplete();
      break;
  }
}

void TRcvThread::HeaderComplete() {
  std::memcpy(current_, header_, 8);
  // The length byte counts the 7 header bytes after it plus the content: length 0x0A gives 3
  // content bytes, and 0x07 gives none.
  expected_ = header_[0] - 7;
  std::string code = Code(header_);
  bool crc = code.compare(0, 3, "CRC") == 0;
  uint8_t address = header_[1], packet = header_[2];
  // Packet 1 addressed to Dorvik starts a message. A packet numbered one past the previous header,
  // with the same code, continues it. Anything else, CRC frames included, is discarded.
  if (packet == 1 && !crc && address == kAddressForDorvik) {
    discard_ = false;
    overflowTraced_ = false;
    contentCount_ = 0;
  } else if (packet == previous_[2] + 1 && !crc && code == Code(previous_) && address == kAddressForDorvik) {
    // A continuation keeps the message's discard flag.
  } else {
    discard_ = true;
    if (station_.download.rollCall) ui_.SetRollCallTimer(true);
  }
  // A header with no content is handled here, since no PacketComplete will follow it.
  if (expected_ > 0) {
    state_ = ReceiveState::RcvContent;
  } else {
    if (code == "SJCX") AnswerTimeQuery();
    if (code == "RRRR" && !station_.lostWarningShown.exchange(true)) {
      // The warning waits for the operator's click on purpose: no stall.
      platform::service::OperatorWait waiting(progress);
      ui_.ShowStationLostWarning();
    }
    state_ = ReceiveState::Free;
  }
  ui_.ShowState("state = STATE_RCV_CONTENT");
  headerCount_ = 0;
  // previous_ is kept for every header, discarded ones too, so the next continuation is checked
  // against the last header seen.
  std::memcpy(previous_, header_, 8);
}

void TRcvThread::PacketComplete() {
  if (current_[3] == 1) {
    SetState(ReceiveState::Free, "state = 接着读取信息包");
    return;
  }
  if (discard_) {
    if (station_.download.rollCall) ui_.SetRollCallTimer(true);
  } else if (contentCount_ > 0) {
    // n excludes the first content byte, which names the sending terminal.
    Act(Code(current_), static_cast<int>(contentCount_) - 1);
  }
  contentCount_ = 0;
  state_ = ReceiveState::Free;
}

void TRcvThread::AnswerTimeQuery() {
  std::tm t = localTime_();
  std::string reply;
  // Six bytes. tm_year counts from 1900, so the first byte is years past 2000, followed by month 1
  // to 12, day, hour, minute and second.
  for (int value : {t.tm_year + 1900 - 2000, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec}) {
    reply += static_cast<char>(value);
  }
  station_.SetTimeReply(reply);
  // The reply goes to the terminal of the last packet acted on.
  if (jobs_ != nullptr) jobs_->PostJob(kJobTimeReply, lastSender_);
}

void TRcvThread::Act(const std::string& code, int n) {
  const uint8_t* c = reinterpret_cast<const uint8_t*>(content_.data());
  lastSender_ = c[0];
  TerminalHealth& sender = TerminalHealthOf(c[0]);
  sender.heard.Add();
  sender.lastHeardUnixMs.Set(UnixNowMs());
  if (code == "TXCS") {
    // A test frame is intact only when exactly 53 'Z' bytes follow the sender byte.
    bool intact = n == 53 && std::string_view(content_.data() + 1, 53) == std::string(53, 'Z');
    station_.testResult = intact ? 1 : 0;
  } else if (code == "XZWC" || code == "XZSB") {
    ui_.SetRollCallTimer(false);
    station_.download.RemovePending(c[0]);
    clock_.SleepMs(10);
    if (station_.download.rollCall) ui_.SetRollCallTimer(true);
  } else if (code == "XZCC") {
    ui_.SetRollCallTimer(false);
    ResendRecords(n);
    if (jobs_ != nullptr) jobs_->PostJob(kJobResend, c[0]);
    clock_.SleepMs(100);
    if (station_.download.rollCall) ui_.SetRollCallTimer(true);
  } else if (code == "DQPZ") {
    StationReport report;
    if (DecodeStationReport(std::string_view(content_.data(), 4), report)) {
      char channel[8], number[16];
      // Each text is cut to two characters: channel 0xA gives "A ", channel 0x1F gives "1F", and
      // station 3 gives "3 ".
      std::snprintf(channel, sizeof channel, "%X ", report.channel);
      std::snprintf(number, sizeof number, "%d ", report.station);
      ui_.AddStationInfo(std::string(number, 2) + platform::Utf8ToCp936("号基站 ") + std::string(channel, 2) +
                         platform::Utf8ToCp936("信道"));
    }
  } else {
    requests_.WriteRequest(code, std::string_view(content_.data() + 1, static_cast<size_t>(n)));
    // Blank the whole area; only what was written since the last time can
    // hold anything else.
    std::fill(content_.begin(), content_.begin() + static_cast<long>(dirty_), ' ');
    dirty_ = 0;
    clock_.SleepMs(20);
  }
}

void TRcvThread::ResendRecords(int n) {
  DownloadLists& lists = station_.download;
  lists.ClearResend();
  auto lines = platform::ReadLines(joinFolder_, joinName_);
  if (!lines) return;
  bool skipped = false, full = false;
  for (int k = 0; k < n / 6; ++k) {
    // Each 6-byte entry holds five ASCII digits for the first line index and a count byte where 0
    // means 256. Bytes past the last whole entry are ignored.
    const char* entry = content_.data() + 1 + 6 * k;
    int first = std::atoi(std::string(entry, 5).c_str());
    int count = static_cast<uint8_t>(entry[5]);
    if (count == 0) count = 256;
    for (int j = 0; j < count; ++j) {
      size_t index = static_cast<size_t>(first + j);
      if (index >= lines->size()) {
        skipped = true;
        continue;
      }
      if (!lists.AddResend({(*lines)[index], first + j + 1})) full = true;
    }
  }
  if (skipped) trace_("XZCC asks for records past the end of the join file: skipped");
  if (full) trace_("resend list full (501): further records not taken");
}

}  // namespace dorvik
