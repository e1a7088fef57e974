/*
 * Runs the download jobs the send thread hands to Run: the start announcement with every join-file
 * record, the roll-call frame, a resend of listed records and the end announcement. SetTables
 * numbers each download and queues its tags under a lock, and each job 2 takes the oldest entry,
 * so one SetTables belongs before each job 2 is posted. Stop and Fail only raise atomic marks that
 * a running job checks between records and during waits. Close makes the running job end at its
 * next check.
 */
#include "dorvik/sending/download_jobs.h"

#include <algorithm>

#include "dorvik/sending/download.h"
#include "dorvik/sending/send_thread.h"
#include "platform/exchange_files.h"

namespace dorvik {

int DownloadJobs::SetTables(std::vector<std::string> tags) {
  std::lock_guard guard(tablesLock_);
  // Numbers start at 1, leaving 0 for a job 2 that finds nothing queued.
  prepared_.push_back({++downloads_, std::move(tags)});
  return downloads_;
}

namespace {
// Marks are only ever raised, so a stop cannot be taken back.
void RaiseTo(std::atomic<int>& mark, int download) {
  int now = mark.load();
  // On failure compare_exchange_weak reloads `now`, so the loop ends once the mark is at or past
  // `download`. A stop of 3 after a stop of 5 changes nothing.
  while (now < download && !mark.compare_exchange_weak(now, download)) {
  }
}
}  // namespace

void DownloadJobs::Stop(int download) { RaiseTo(stoppedUpTo_, download); }

void DownloadJobs::Fail(int download) {
  RaiseTo(failedUpTo_, download);
  // The failure mark is raised first, so a job that sees the stop already sees the failure and
  // skips the stop text.
  RaiseTo(stoppedUpTo_, download);
}

void DownloadJobs::Run(int job, int target) {
  switch (job) {
    case kJobDownload:
      doDownload(target);
      break;
    case kJobRollCall:
      doRollCall(target);
      break;
    case kJobResendWork:
      doResend(target);
      break;
    case kJobDownloadEnd:
      doDownloadEnd(target);
      break;
    default:
      break;
  }
}

void DownloadJobs::SendFrame(const char* code, int target, const std::string& content) {
  // The shared lead byte is set to the download value before every frame these jobs send.
  state_.leadByte = kDownloadLeadByte;
  sender_.SendFrame(code, static_cast<uint8_t>(target), content);
}

bool DownloadJobs::WaitUnlessStopped(int download, int ms) {
  double end = clock_.NowMs() + ms;
  for (;;) {
    if (Stopped(download)) return false;
    double left = end - clock_.NowMs();
    if (left <= 0) return true;
    thread_.MarkAlive();
    // Each sleep is capped at kStopCheckMs, so a 3000 ms wait is about thirty sleeps with a stop
    // check between each.
    clock_.SleepMs(std::min<double>(left, kStopCheckMs));
  }
}

void DownloadJobs::doDownload(int target) {
  auto lines = platform::ReadLines(folder_, kJoinFile);
  int download = 0;
  std::vector<std::string> tags;
  {
    std::lock_guard guard(tablesLock_);
    if (!prepared_.empty()) {
      download = prepared_.front().number;
      // The tags are kept, so a job 2 with nothing queued reuses the last tags as download 0,
      // which only closing stops.
      lastTags_ = std::move(prepared_.front().tags);
      prepared_.pop_front();
    }
    tags = lastTags_;
  }
  auto stopped = [&] {
    if (closing_) return true;  // nobody is left to be shown anything
    if (!Stopped(download)) return false;
    // A failed download's failure is already shown by the window, so only an operator's stop shows
    // this text.
    if (download > failedUpTo_.load()) progress_.ShowProgress("下载被终止！");
    return true;
  };
  if (closing_) return;
  // A missing join file is still announced, with a line count of 0.
  std::string start = StartData(lines ? lines->size() : 0, tags);
  for (int i = 0; i < kAnnouncements; ++i) {
    SendFrame("QBKS", target, start);
    clock_.SleepMs(kAnnouncementGapMs);
  }
  // The terminals get ready; a stop ends the gap at once.
  if (!WaitUnlessStopped(download, kAfterStartMs) && stopped()) return;
  if (!lines) return;
  for (size_t i = 0; i < lines->size(); ++i) {
    std::string line = FormatRecord((*lines)[i]);
    // A record without data (an empty password) is not sent; the next one
    // keeps its own number.
    if (line.size() <= 12) continue;
    progress_.ShowProgress(ProgressText(line));
    state_.leadByte = kDownloadLeadByte;
    sender_.SendRecord(static_cast<uint8_t>(target), static_cast<int>(i + 1), line);
    thread_.MarkAlive();
    clock_.SleepMs(kRecordGapMs);
    if (stopped()) return;
  }
  progress_.ShowProgress("正在配置文件，请稍后...");
  clock_.SleepMs(kBeforeRollCallMs);
  // The roll call starts only if no stop came during the final pause.
  if (!Stopped(download)) progress_.StartRollCall();
}

void DownloadJobs::doRollCall(int target) { SendFrame("XZDM", target, {}); }

void DownloadJobs::doResend(int target) {
  thread_.MarkAlive();
  SendFrame("CCKS", target, {});
  clock_.SleepMs(kAfterResendStartMs);
  thread_.MarkAlive();
  for (const ResendEntry& entry : state_.download.Resend()) {
    // The operator's stop does not end a resend; Dorvik's end does.
    if (closing_) return;
    std::string line = FormatRecord(entry.line);
    state_.leadByte = kDownloadLeadByte;
    // Each record goes out under the number stored with it, not under its place in the resend
    // list.
    sender_.SendRecord(static_cast<uint8_t>(target), entry.recordNumber, line);
    thread_.MarkAlive();
    clock_.SleepMs(kRecordGapMs);
  }
  SendFrame("CCJS", target, {});
}

void DownloadJobs::doDownloadEnd(int target) {
  for (int i = 0; i < kAnnouncements && !closing_; ++i) {
    SendFrame("QBJS", target, {});
    clock_.SleepMs(kAnnouncementGapMs);
  }
}

}  // namespace dorvik
