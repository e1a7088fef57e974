#pragma once
// TSendThread carries every message Dorvik addresses to a terminal. Work
// arrives as numbered jobs through a mailbox with one slot; the thread holds
// its lock for a whole job, so no poll falls between two packets of a job.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "dorvik/requests/logs.h"
#include "dorvik/requests/request_outbox.h"
#include "dorvik/sending/reply_file.h"
#include "dorvik/station/com_ctr.h"
#include "dorvik/station/frame_sender.h"
#include "dorvik/station/my_thread.h"
#include "dorvik/station/rcv_thread.h"
#include "dorvik/station/station_state.h"
#include "platform/service/liveness.h"

namespace dorvik {

enum Job : int {
  kJobNone = 0,
  kJobNormalWork = 1,
  kJobDownload = 2,
  kJobMessageForward = 4,
  kJobTestFrame = 5,
  kJobMessageConfirm = 6,
  kJobTimeReplyWork = 7,
  kJobRollCall = 8,
  kJobResendWork = 9,
  kJobDownloadEnd = 10,
};

// What the send thread shows the operator; carried to the window's thread.
class ISendUi {
 public:
  virtual ~ISendUi() = default;
  virtual void ShowMessage(const std::string& text) = 0;
};

class TSendThread final : public TMyThread, public IJobPoster, public IPoller {
 public:
  TSendThread(platform::Clock& clock, IStationLine& line, StationState& state, Logs& logs, ISendUi& ui,
              std::string exchangeFolder);
  ~TSendThread() override;

  void Start();
  // The service watchdog's proof of life: MarkAlive bumps it (per job, frame
  // and download step); idle while the thread waits for a job.
  platform::service::ProgressStamp progress{"send thread"};
  // Honoured between jobs; a reply being sent ends at its next line.
  void Terminate();
  // Puts a job in the slot once it is free; returns when it is there, not
  // when it has run. Two posters never overwrite each other.
  void PostJob(int job, int target) override;
  // A job with the text it was checked with (a short message's DX.txt line)
  // and, for a reply, the requests handed to the host when its notice came.
  void PostJob(int job, int target, std::string text, std::optional<uint64_t> handedOverAtNotice = std::nullopt);
  // A poll from the poll controller's tick.
  bool SendPoll(int terminal, const std::function<bool()>& stillQuiet) override;
  // Runs one job now on the calling thread (the loop's body; tests use it).
  // A reply without the count of its notice may answer any request so far.
  void RunJob(int job, int target, const std::string& text = {},
              std::optional<uint64_t> handedOverAtNotice = std::nullopt);
  bool Idle();
  FrameSender& Sender() { return sender_; }

  // Jobs of the menu-data download, which arrive with the download.
  std::function<void(int job, int target)> downloadJobs;
  // How many requests the host has been handed so far; a reply notice is
  // stamped with it when it comes, as it can answer only those.
  std::function<uint64_t()> requestsHandedOver;
  // Job 1, once R1.txt has been read: which of the requests handed over
  // before the notice its head ("CODE nnn") answers. Unset, none.
  std::function<ReplyClaim(const std::string& head, uint64_t handedOverAtNotice)> claimReply;
  // Job 1, once the reply to the request the host holds has been sent (or
  // its sending has ended early): the next request may go.
  std::function<void(uint64_t delivery)> onReplySent;

 private:
  void Execute();
  void doNormalWork(uint64_t handedOverAtNotice, ReplyClaim& claim);
  void doMessageForward(int target, const std::string& line);
  void doTestFrame(int target);
  void doMessageConfirm(int target);
  void doTimeReply(int target);
  void Pause(int holdOffMs, int sleepMs);

  FrameSender sender_;  // paces its packets against this thread's hold-off
  StationState& state_;
  Logs& logs_;
  ISendUi& ui_;
  std::string folder_;

  std::mutex slotLock_;
  std::condition_variable slotChanged_;
  int job_ = kJobNone;
  int target_ = 0;
  std::string text_;
  std::optional<uint64_t> notice_;
  // The reply file as last handled: a repeated notice sends nothing again.
  std::optional<ReplyFile> lastReply_;
  // Requests the host had been handed when that file was first handled:
  // the only ones it can answer while it stays unchanged.
  uint64_t lastReplyHandedOver_ = 0;
  std::atomic<bool> terminated_{false};
  std::thread thread_;
};

// Posts jobs in order from its own thread, so that no window or receive
// thread ever waits for the send thread's slot during a long job.
class JobQueue final : public IJobPoster {
 public:
  explicit JobQueue(TSendThread& target);
  ~JobQueue() override;
  void PostJob(int job, int target) override;
  void PostJob(int job, int target, std::string text);
  // Waits until every queued job has been handed over (tests, shutdown).
  void Flush();

 private:
  void Run();
  struct Queued {
    int job, target;
    std::string text;
    std::optional<uint64_t> handedOverAtNotice;
  };
  TSendThread& target_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Queued> jobs_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace dorvik
