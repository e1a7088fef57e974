#pragma once
// A descriptor that another thread can make readable, to end a wait early.

namespace platform {

class WakeEvent {
 public:
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  void Signal();
  // Makes the descriptor unreadable again.
  void Clear();
  int Fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace platform
