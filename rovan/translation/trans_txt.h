#pragma once
// TTransTxt hands each completed request to the host as TXT/Tn.Txt plus a
// posted notice, waits for TXT/Rn.Txt and sends the answer back. It runs on
// the link thread, so the link serves one request at a time.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/open_watch.h"
#include "platform/clock.h"
#include "rovan/link/read_thread.h"
#include "rovan/translation/exchange_list.h"

namespace rovan {

class IHostNotifier {
 public:
  virtual ~IHostNotifier() = default;
  // Posts a message to the host window; false when it could not be posted.
  virtual bool PostToHost(uint32_t message, int64_t wParam, int64_t lParam) = 0;
  // Shut by the close before it is confirmed to the host: a request file is
  // put in place only while it is open. None: always open.
  virtual platform::HandOverGate* HandOvers() { return nullptr; }
};

inline constexpr double kReplyWaitLimitMs = 20000;
inline constexpr int kFileRetries = 30;
inline constexpr double kFileRetryPauseMs = 5;
// A request the host reads but never answers (time query, short message) is
// not replaced by the line's next request before the host has opened it, or
// before this long after its notice.
inline constexpr double kHostReadLimitMs = 5000;

// "系统繁忙,请稍后重试!" in CP936: the answer when the host does not answer.
const std::string& BusyText();

// The waits on the link thread's queue for the host's answers.
class TOperateFile {
 public:
  TOperateFile(ThreadMessageQueue& queue, platform::Clock& clock, const ExchangeFolder& folder)
      : queue_(queue), clock_(clock), folder_(folder) {}
  // Waits up to 20 s for the answer notice of line `port` (lParam = port)
  // whose Rn.Txt starts with `header` (letter case ignored); `list` then
  // holds the answer. Notices for other lines are dropped: their answer
  // files may carry the same header.
  bool WaitReply(int port, const std::string& header, TextList& list);

 private:
  ThreadMessageQueue& queue_;
  platform::Clock& clock_;
  const ExchangeFolder& folder_;
};

class TTransTxt final : public ITranslator {
 public:
  TTransTxt(TReadThread& link, IHostNotifier& host, std::string exchangeFolder);

  void Translate(TReadThread& link, TMComDcj& port, TDcjXx& terminal) override;

  // Writes Tn.Txt for `port` (deleting Rn.Txt first); sets `header`. False
  // when either file could not be handled even after the retries: the host
  // must then not be told, or it would read the previous request again.
  bool WriteRequest(const TMComDcj& port, uint8_t type, const TDcjXx& terminal, std::string& header);
  // Lays the answer out into the terminal's pieces; returns their number.
  int BuildAnswer(const TextList& list, TDcjXx& terminal);
  // Sends free text to the terminal being served as its answer.
  void QueueText(const std::string& text);
  std::optional<std::string> ReadHotelName() const;

  const ExchangeFolder& Folder() const { return folder_; }
  const TextList& ExchangeList() const { return list_; }

 private:
  void SendLoginAnswer(TMComDcj& port, TDcjXx& terminal, uint8_t type);
  // Logs a failed request file once per episode of the line, and its end.
  void ReportWrite(int port, bool written, const std::string& what);
  void NoteNotHandedOver(const TDcjXx& terminal);
  // Watches for the host opening Tn.Txt of an unanswered request.
  void ExpectHostRead(int port);
  // Before Tn.Txt is replaced: waits until the host has opened the last
  // unanswered request of the line, at most until its read limit.
  void AwaitHostRead(int port);

  TReadThread& link_;
  IHostNotifier& host_;
  ExchangeFolder folder_;
  TOperateFile waiter_;
  TextList list_;  // the exchange list: the request, then the answer
  std::unique_ptr<platform::OpenWatch> watch_;
  std::map<int, double> unread_;  // port -> time of the notice of an unanswered request
  std::map<int, bool> writeFailing_;  // port -> its request file could not be written last time
};

// The login reply frame: result 1 accepted, 2 refused; name in 10 bytes.
std::string BuildLoginReply(uint8_t terminal, uint8_t type, uint8_t result, const std::string& name);

// Port number n of Tn.Txt: the 4th and 5th characters of the port name.
int ExchangePortNumber(const std::string& portName);

}  // namespace rovan
