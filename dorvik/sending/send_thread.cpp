#include "dorvik/sending/send_thread.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "dorvik/health/dorvik_health.h"
#include "dorvik/station/station_frames.h"
#include "platform/cp936.h"
#include "platform/exchange_files.h"

namespace dorvik {

namespace {
constexpr int kJobStartHoldOffMs = 10;
constexpr int kAfterReplyHoldOffMs = 100;

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}
}  // namespace

TSendThread::TSendThread(platform::Clock& clock, IStationLine& line, StationState& state, Logs& logs, ISendUi& ui,
                         std::string exchangeFolder)
    : TMyThread(clock), sender_(line, clock, state, *this), state_(state), logs_(logs), ui_(ui), folder_(std::move(exchangeFolder)) {
  aliveStamp = &progress;
}

TSendThread::~TSendThread() {
  Terminate();
  if (thread_.joinable()) thread_.join();
}

void TSendThread::Start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { Execute(); });
}

void TSendThread::Terminate() {
  {
    std::lock_guard guard(slotLock_);
    terminated_ = true;
  }
  slotChanged_.notify_all();
}

bool TSendThread::Idle() {
  std::lock_guard guard(slotLock_);
  return job_ == kJobNone;
}

void TSendThread::PostJob(int job, int target) { PostJob(job, target, std::string()); }

void TSendThread::PostJob(int job, int target, std::string text, std::optional<uint64_t> handedOverAtNotice) {
  logs_.Trace("301");
  std::unique_lock guard(slotLock_);
  if (job_ != kJobNone) {
    // Said once per wait, not once per look: the trace log stays readable.
    logs_.Trace("3013 " + std::to_string(job_));
    slotChanged_.wait(guard, [this] { return job_ == kJobNone || terminated_; });
  }
  logs_.Trace("3011");
  job_ = job;
  target_ = target;
  text_ = std::move(text);
  notice_ = handedOverAtNotice;
  logs_.Trace("3012");
  guard.unlock();
  slotChanged_.notify_all();
  logs_.Trace("301 end");
}

void TSendThread::Execute() {
  for (;;) {
    int job, target;
    std::string text;
    std::optional<uint64_t> notice;
    {
      std::unique_lock guard(slotLock_);
      progress.Idle();
      slotChanged_.wait(guard, [this] { return job_ != kJobNone || terminated_; });
      if (terminated_) return;
      progress.Bump();
      job = job_;
      target = target_;
      text = std::move(text_);
      notice = notice_;
    }
    RunJob(job, target, text, notice);
    {
      std::lock_guard guard(slotLock_);
      job_ = kJobNone;
    }
    slotChanged_.notify_all();
  }
}

void TSendThread::RunJob(int job, int target, const std::string& text, std::optional<uint64_t> handedOverAtNotice) {
  std::lock_guard lock(Mutex());
  MarkAlive();
  holdOff = kJobStartHoldOffMs;
  ReplyClaim reply;
  try {
    switch (job) {
      case kJobNormalWork:
        if (!handedOverAtNotice) handedOverAtNotice = requestsHandedOver ? requestsHandedOver() : UINT64_MAX;
        doNormalWork(*handedOverAtNotice, reply);
        break;
      case kJobMessageForward:
        doMessageForward(target, text);
        break;
      case kJobTestFrame:
        doTestFrame(target);
        break;
      case kJobMessageConfirm:
        doMessageConfirm(target);
        break;
      case kJobTimeReplyWork:
        doTimeReply(target);
        break;
      case kJobDownload:
      case kJobRollCall:
      case kJobResendWork:
      case kJobDownloadEnd:
        if (downloadJobs) downloadJobs(job, target);
        break;
      default:
        break;  // no such job: the slot is simply freed
    }
  } catch (const std::exception& error) {
    logs_.Trace(std::string("job ") + std::to_string(job) + " failed: " + error.what());
  }
  MarkAlive();
  if (job == kJobNormalWork) {
    holdOff = kAfterReplyHoldOffMs;
    // Also after a reply cut short or failed: its request was answered, and
    // the host must not be kept from the next one.
    if (reply.match == ReplyMatch::Awaited && onReplySent) onReplySent(reply.delivery);
  }
}

bool TSendThread::SendPoll(int terminal, const std::function<bool()>& stillQuiet) {
  // Never waits for a job: a poll let out at a job's end would ignore the
  // hold-off the job just set and could cut off its closing frame.
  std::unique_lock lock(Mutex(), std::try_to_lock);
  if (!lock.owns_lock() || !stillQuiet()) return false;
  // Only a poll the line took counts: a line whose output is held sends none.
  if (sender_.SendPoll(static_cast<uint8_t>(terminal))) TerminalHealthOf(terminal).polls.Add();
  return true;
}

void TSendThread::Pause(int holdOffMs, int sleepMs) {
  MarkAlive();
  holdOff = holdOffMs;
  clock_.SleepMs(sleepMs);
  MarkAlive();
}

void TSendThread::doNormalWork(uint64_t handedOverAtNotice, ReplyClaim& claim) {
  ReplyFile reply;
  switch (ReadReplyFile(folder_, reply)) {
    case ReplyRead::Missing:
      ui_.ShowMessage(folder_ + "/" + kReplyFile + "文件不存在");
      logs_.Trace("doNormalWork_4");
      return;
    case ReplyRead::Unreadable:
      logs_.Trace("doNormalWork: R1.txt cannot be read; nothing sent");
      return;
    case ReplyRead::Read:
      break;
  }
  bool sameFile = lastReply_ && lastReply_->SameAs(reply);
  lastReply_ = reply;
  // The host rewrites R1.txt for every answer, and only after the request
  // was handed over; a file untouched since it was handled is no answer to
  // a request handed over later, even one with the same head.
  if (sameFile) {
    handedOverAtNotice = std::min(handedOverAtNotice, lastReplyHandedOver_);
  } else {
    lastReplyHandedOver_ = handedOverAtNotice;
  }
  const std::vector<std::string>& lines = reply.lines;
  std::string head = lines.empty() ? std::string() : lines.front();
  std::string number = head.size() >= 8 ? head.substr(5, 3) : std::string();
  if (!AllDigits(number)) {
    logs_.Trace("doNormalWork: reply head \"" + platform::Cp936ToUtf8(head) + "\" names no terminal; nothing sent");
    return;
  }
  // A new reply is one that answers a request awaiting it, or a file other
  // than the one last handled. Equal answers to two requests can come in
  // files whose contents and time stamps are alike (copied with their time
  // stamp, rewritten within one second): the rewrite moved the change time.
  // A notice repeated for one file answers nothing more.
  if (claimReply) claim = claimReply(head, handedOverAtNotice);
  if (claim.match == ReplyMatch::None && sameFile) {
    logs_.Trace("doNormalWork: R1.txt has not changed since it was handled and answers no request; nothing sent again");
    return;
  }
  if (claim.match == ReplyMatch::None) {
    logs_.Trace("doNormalWork: reply \"" + platform::Cp936ToUtf8(head) + "\" answers no request that awaits one; sent, frees nothing");
  }
  if (claim.match == ReplyMatch::Earlier) {
    logs_.Trace("doNormalWork: reply \"" + platform::Cp936ToUtf8(head) + "\" answers a request whose time ran out");
  }
  std::string code = head.substr(0, 4);
  uint8_t target = static_cast<uint8_t>(std::atoi(number.c_str()));
  Pause(110, 100);
  logs_.Trace("doNormalWork_1");
  for (size_t i = 1; i < lines.size(); ++i) {
    if (terminated_) {
      // Closing: the rest of the reply is not sent, nor its end.
      logs_.Trace("doNormalWork: ending; reply to " + number + " cut short after line " + std::to_string(i - 1));
      return;
    }
    if (lines[i].empty()) continue;
    sender_.SendFrame(code, target, lines[i]);
    Pause(kPacketHoldOffMs, kPacketPauseMs);
  }
  logs_.Trace("doNormalWork_2");
  sender_.SendFrame("FHJS", target, "");
  logs_.Trace("doNormalWork_3");
  logs_.LogExchange(lines, "2");
  TerminalHealthOf(target).repliesSent.Add();
  state_.leadByte = kLeadBase;
  MarkAlive();
  logs_.Trace("doNormalWork_4");
}

void TSendThread::doMessageForward(int target, const std::string& line) {
  // The line the host's message was checked with when it came: DX.txt may
  // hold the next message by now.
  if (line.empty()) {
    logs_.Trace("doMessageForward: no message came with the job; nothing sent");
    return;
  }
  state_.leadByte = kLeadBase;
  std::string text = line.substr(0, 4) + (line.size() > 8 ? line.substr(8) : std::string());
  sender_.SendFrame("DX  ", static_cast<uint8_t>(target), text);
}

void TSendThread::doTestFrame(int target) {
  state_.leadByte = kLeadBase;
  sender_.SendFrame("TXCS", static_cast<uint8_t>(target), std::string(53, 'Z'));
}

void TSendThread::doMessageConfirm(int target) {
  MarkAlive();
  holdOff = 310;
  clock_.SleepMs(150);
  sender_.SendFrame("DX  ", static_cast<uint8_t>(target), platform::Utf8ToCp936("短信发送成功!"));
  clock_.SleepMs(150);
  sender_.SendFrame("FHJS", static_cast<uint8_t>(target), "");
  state_.leadByte = kLeadBase;
}

void TSendThread::doTimeReply(int target) {
  sender_.SendFrame("SJCX", static_cast<uint8_t>(target), state_.TimeReply());
  state_.leadByte = kLeadBase;
}

JobQueue::JobQueue(TSendThread& target) : target_(target), thread_([this] { Run(); }) {}

JobQueue::~JobQueue() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void JobQueue::PostJob(int job, int target) { PostJob(job, target, std::string()); }

void JobQueue::PostJob(int job, int target, std::string text) {
  // A reply notice is counted now, as it comes: the job may wait behind others.
  std::optional<uint64_t> handedOver;
  if (job == kJobNormalWork && target_.requestsHandedOver) handedOver = target_.requestsHandedOver();
  {
    std::lock_guard guard(lock_);
    jobs_.push_back({job, target, std::move(text), handedOver});
  }
  changed_.notify_all();
}

void JobQueue::Flush() {
  std::unique_lock guard(lock_);
  changed_.wait(guard, [this] { return (jobs_.empty() && !busy_) || stopping_; });
}

void JobQueue::Run() {
  std::unique_lock guard(lock_);
  for (;;) {
    changed_.wait(guard, [this] { return !jobs_.empty() || stopping_; });
    if (stopping_) return;
    Queued next = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    guard.unlock();
    target_.PostJob(next.job, next.target, std::move(next.text), next.handedOverAtNotice);
    guard.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace dorvik
