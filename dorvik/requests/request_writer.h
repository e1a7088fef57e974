#pragma once
// Writes every terminal request to TXT/T1.txt, logs it, and tells the host
// with 0x500 (counter, 1); polling then waits up to 15 s for the reply.
#include <atomic>
#include <cstdint>
#include <string>

#include "dorvik/requests/logs.h"
#include "dorvik/station/my_thread.h"
#include "dorvik/station/rcv_thread.h"

namespace dorvik {

class IHostNotifier {
 public:
  virtual ~IHostNotifier() = default;
  virtual bool PostToHost(uint32_t message, int64_t wParam, int64_t lParam) = 0;
};

class IRequestUi {
 public:
  virtual ~IRequestUi() = default;
  // A waiter logged in on this terminal (three digits): its list item shows "开机".
  virtual void MarkTerminalOn(const std::string& number) = 0;
};

inline constexpr int kRequestCounterLimit = 10000;
inline constexpr int kAwaitReplyHoldOffMs = 15000;
inline constexpr int kRequestWriteTries = 5;

class RequestWriter final : public IRequestSink {
 public:
  RequestWriter(std::string exchangeFolder, Logs& logs, TMyThread& receiveThread, IHostNotifier& host, IRequestUi& ui,
                platform::Clock& clock);

  void WriteRequest(const std::string& code, std::string_view data) override;
  int Counter() const { return counter_; }
  void SetCounterForTest(int value) { counter_ = value; }

 private:
  std::string folder_;
  Logs& logs_;
  TMyThread& receiver_;
  IHostNotifier& host_;
  IRequestUi& ui_;
  platform::Clock& clock_;
  std::atomic<int> counter_{0};
};

}  // namespace dorvik
