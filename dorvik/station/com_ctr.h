#pragma once
// TComCtr: polls the terminals one after the other at a fixed cadence, but
// only while both worker threads have been quiet for a tick and their
// hold-offs have run out, and while nobody has paused it.
//
// Polling is paused for reasons, each set and cleared by its owner, never by
// a counter: a resume that comes twice, or a step that was cancelled and
// never resumed, cannot leave another owner's pause undone.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "dorvik/station/my_thread.h"
#include "platform/service/liveness.h"

namespace dorvik {

class IPoller {
 public:
  virtual ~IPoller() = default;
  // Writes the poll frame, or, when output is still pending, empties the
  // output and polls nobody; either way the terminal's turn is taken (true).
  // `stillQuiet` is asked again under the sender's lock: a job may have
  // started since the tick looked. A busy sender or a line no longer quiet
  // gives false, and the turn is kept for a later tick.
  virtual bool SendPoll(int terminal, const std::function<bool()>& stillQuiet) = 0;
};

// What uses the line for something else while polling waits.
enum class PollPause : unsigned {
  Download = 1u << 0,
  StationRefresh = 1u << 1,
  StationConfig = 1u << 2,
  LinkTest = 1u << 3,
};

inline constexpr int kPollListSize = 256;
inline constexpr int kPollEveryone = 255;

class TComCtr {
 public:
  TComCtr(TMyThread& sendThread, TMyThread& receiveThread, IPoller& poller, platform::Clock& clock);
  ~TComCtr();
  TComCtr(const TComCtr&) = delete;
  TComCtr& operator=(const TComCtr&) = delete;

  // Bumped at every tick of the timer thread: the service watchdog's proof
  // that polling goes on (paused or not).
  platform::service::ProgressStamp progress{"poll controller"};

  // False when the poll list is full (the terminal is not polled).
  bool AddTerminal(int number);
  // The start-up poll list: every registered terminal in order, and 255
  // after a single one, so the list alternates. Terminals past the list's
  // 256 places are not polled; they are returned so the caller can say so.
  std::vector<int> SetUpPollList(const std::vector<int>& terminals);
  // Interval = 1000 div rate; a timer thread then ticks at that period.
  void Start(int rate);
  void Stop();
  void Tick();
  // Pausing twice for one reason is one pause; resuming a reason that was
  // not paused changes nothing.
  void Pause(PollPause reason) { paused_ |= static_cast<unsigned>(reason); }
  void Resume(PollPause reason) { paused_ &= ~static_cast<unsigned>(reason); }
  bool Paused() const { return paused_.load() != 0; }
  bool PausedFor(PollPause reason) const { return (paused_.load() & static_cast<unsigned>(reason)) != 0; }
  void ClearHoldOffs();
  // Not paused, both threads quiet for an interval and no hold-off left.
  bool LineQuiet() const;

  int IntervalMs() const { return interval_; }
  int Count() const { return count_; }
  // Called after each tick (tests and the cadence benchmark).
  std::function<void(double)> onTick;

 private:
  void RunTimer();

  TMyThread& sendThread_;
  TMyThread& receiveThread_;
  IPoller& poller_;
  platform::Clock& clock_;
  int pollList_[kPollListSize] = {};
  int count_ = 0;
  int next_ = 0;
  int interval_ = 0;
  std::atomic<unsigned> paused_{0};  // PollPause bits
  std::mutex timerLock_;
  std::condition_variable timerWake_;
  bool stopping_ = false;
  std::thread timer_;
};

}  // namespace dorvik
