#pragma once
// The download's jobs on the send thread: the start announcement and every
// record (job 2), the roll-call frame (8), records sent again to one
// terminal (9) and the end announcement (10).
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "dorvik/station/frame_sender.h"
#include "dorvik/station/my_thread.h"
#include "dorvik/station/station_state.h"
#include "platform/clock.h"

namespace dorvik {

inline constexpr int kAnnouncements = 10;
inline constexpr int kAnnouncementGapMs = 30;
inline constexpr int kAfterStartMs = 3000;
inline constexpr int kRecordGapMs = 150;
inline constexpr int kBeforeRollCallMs = 500;
inline constexpr int kAfterResendStartMs = 100;
inline constexpr uint8_t kDownloadLeadByte = 0xC0;
// Longest stretch of a wait before the stop is looked at again.
inline constexpr int kStopCheckMs = 100;

// What the jobs tell the window; carried to its thread.
class IDownloadProgress {
 public:
  virtual ~IDownloadProgress() = default;
  virtual void ShowProgress(const std::string& text) = 0;  // UTF-8
  // Every record is out: the window starts its roll-call timer.
  virtual void StartRollCall() = 0;
};

class DownloadJobs {
 public:
  DownloadJobs(platform::Clock& clock, FrameSender& sender, StationState& state, TMyThread& sendThread,
               std::string txtFolder, IDownloadProgress& progress)
      : clock_(clock), sender_(sender), state_(state), thread_(sendThread), folder_(std::move(txtFolder)),
        progress_(progress) {}

  // The send thread's hook for jobs 2, 8, 9 and 10.
  void Run(int job, int target);
  // A download about to be posted as job 2, with its tables (tags in
  // order); returns its number. Each job 2 takes the oldest one set.
  int SetTables(std::vector<std::string> tags);
  // The operator stopped that download: its job ends after the record in
  // progress, and no later download's start undoes the stop.
  void Stop(int download);
  // That download failed (its line was pulled out): its job ends as after a
  // stop, without the stop's progress text, as the window shows the failure.
  void Fail(int download);
  // Dorvik is ending: a download or a resend ends at its next record.
  void Close() { closing_ = true; }

  void doDownload(int target);
  void doRollCall(int target);
  void doResend(int target);
  void doDownloadEnd(int target);

 private:
  void SendFrame(const char* code, int target, const std::string& content);
  // Waits `ms`; false when the download was stopped meanwhile.
  bool WaitUnlessStopped(int download, int ms);
  // Download 0 is one nobody numbered (a job 2 without its tables set).
  bool Stopped(int download) const { return closing_ || (download > 0 && download <= stoppedUpTo_.load()); }

  platform::Clock& clock_;
  FrameSender& sender_;
  StationState& state_;
  TMyThread& thread_;
  std::string folder_;
  IDownloadProgress& progress_;
  std::mutex tablesLock_;
  struct Prepared {
    int number;
    std::vector<std::string> tags;
  };
  std::deque<Prepared> prepared_;
  std::vector<std::string> lastTags_;
  int downloads_ = 0;
  std::atomic<int> stoppedUpTo_{0};  // downloads are numbered from 1
  std::atomic<int> failedUpTo_{0};
  std::atomic<bool> closing_{false};
};

}  // namespace dorvik
