#pragma once
// TRcvThread: drains the input ring, runs the byte state machine that
// assembles frames and joins the packets of a message, and acts on each
// complete message.
#include <array>
#include <atomic>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "dorvik/station/input_ring.h"
#include "dorvik/station/my_thread.h"
#include "dorvik/station/station_state.h"
#include "platform/service/liveness.h"

namespace dorvik {

enum class ReceiveState { Free, Free1, RcvLength, RcvHeader, RcvContent };

inline constexpr size_t kContentArea = 102401;
inline constexpr int kReceiveHoldOffMs = 1000;
// The longest the receive loop sleeps without input or a wake.
inline constexpr int kIdleWakeMs = 1000;

// What the receiver asks of the window; the window side carries each call to
// its own thread.
class IStationUi {
 public:
  virtual ~IStationUi() = default;
  virtual void ShowState(std::string_view text) = 0;
  // A line of the station information list (CP936).
  virtual void AddStationInfo(const std::string& line) = 0;
  virtual void SetRollCallTimer(bool enabled) = 0;
  // "基站信息已丢，请重新设置！": returns once the operator has closed it.
  virtual void ShowStationLostWarning() = 0;
};

class IJobPoster {
 public:
  virtual ~IJobPoster() = default;
  virtual void PostJob(int job, int terminal) = 0;
};

class IRequestSink {
 public:
  virtual ~IRequestSink() = default;
  // A complete message with a code the receiver does not handle itself;
  // `data` is the request data (the content after the terminal byte).
  virtual void WriteRequest(const std::string& code, std::string_view data) = 0;
  // Called by the receive loop between input chunks and whenever it wakes:
  // requests that wait for the host move on from here. Returns how soon
  // (ms) it wants to be called again at the latest.
  virtual int ServicePending() { return kIdleWakeMs; }
};

inline constexpr int kJobTimeReply = 7;
inline constexpr int kJobResend = 9;

class TRcvThread : public TMyThread {
 public:
  TRcvThread(platform::Clock& clock, InputRing& ring, StationState& state, IStationUi& ui, IRequestSink& requests,
             std::function<void(const std::string&)> trace);
  ~TRcvThread() override;

  void SetJobPoster(IJobPoster* poster) { jobs_ = poster; }
  // Where the download keeps its join file (TXT/join.txt).
  void SetJoinFile(std::string folder, std::string name) {
    joinFolder_ = std::move(folder);
    joinName_ = std::move(name);
  }
  void SetLocalTimeSource(std::function<std::tm()> source) { localTime_ = std::move(source); }

  void Start();
  void Terminate();
  // Terminates and waits for the loop to end.
  void Stop();
  // The receive loop; returns once terminated.
  void Execute();
  // Takes every queued entry; true when there was one.
  bool DrainRing();
  // The state machine, one byte at a time.
  void Feed(uint8_t byte);

  ReceiveState State() const { return state_; }
  const char* ContentArea() const { return content_.data(); }

  // Bumped once per pass of the receive loop (the service watchdog's proof
  // that the receiver lives).
  platform::service::ProgressStamp progress{"receive thread"};

 private:
  void HeaderComplete();
  void PacketComplete();
  void Act(const std::string& code, int count);
  void AnswerTimeQuery();
  void ResendRecords(int count);
  void SetState(ReceiveState state, const char* text);
  std::string Code(const uint8_t* header) const;

  InputRing& ring_;
  StationState& station_;
  IStationUi& ui_;
  IRequestSink& requests_;
  IJobPoster* jobs_ = nullptr;
  std::function<void(const std::string&)> trace_;
  std::function<std::tm()> localTime_;
  std::string joinFolder_, joinName_;

  ReceiveState state_ = ReceiveState::Free;
  int headerCount_ = 0;
  size_t contentCount_ = 0;
  size_t dirty_ = 0;  // content bytes written since the area was last blanked
  int expected_ = 0;
  int zeroRun_ = 0;
  uint8_t header_[8] = {};    // as received
  uint8_t current_[8] = {};   // byte 0: content bytes still expected
  uint8_t previous_[8] = {};
  bool discard_ = false;
  // The sender of the last message with content: the time reply goes there
  // (the content area itself is blanked after every request).
  uint8_t lastSender_ = 0;
  bool overflowTraced_ = false;
  std::array<char, kContentArea> content_;

  std::atomic<bool> terminated_{false};
  std::thread thread_;
};

}  // namespace dorvik
