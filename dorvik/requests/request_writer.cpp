#include "dorvik/requests/request_writer.h"

#include "dorvik/requests/request_formats.h"
#include "platform/exchange_files.h"

namespace dorvik {

RequestWriter::RequestWriter(std::string exchangeFolder, Logs& logs, TMyThread& receiveThread, IHostNotifier& host,
                             IRequestUi& ui, platform::Clock& clock)
    : folder_(std::move(exchangeFolder)), logs_(logs), receiver_(receiveThread), host_(host), ui_(ui), clock_(clock) {}

void RequestWriter::WriteRequest(const std::string& code, std::string_view data) {
  logs_.Trace("准备写入T1");
  receiver_.MarkAlive();
  receiver_.holdOff = 1000;
  if (!IsRequestCode(code)) return;
  logs_.Trace("900");
  receiver_.MarkAlive();
  receiver_.holdOff = 1000;

  std::string name = code.substr(0, code.find_last_not_of(' ') + 1);
  logs_.Trace(name);
  std::vector<std::string> lines = RequestLines(code, data);
  // The host may still hold the file open: a few short tries, then give up
  // on this request rather than stop receiving.
  bool written = platform::WriteLines(folder_, "T1.txt", lines);
  for (int attempt = 1; !written && attempt < kRequestWriteTries; ++attempt) {
    clock_.SleepMs(20);
    written = platform::WriteLines(folder_, "T1.txt", lines);
  }
  if (!written) {
    logs_.Trace(name + " T1.txt cannot be written; request dropped, host not told");
    return;
  }
  logs_.Trace(name + " end");

  auto saved = platform::ReadLines(folder_, "T1.txt").value_or(lines);
  if (code == "DL  " && !saved.empty() && saved[0].size() >= 8) ui_.MarkTerminalOn(saved[0].substr(5, 3));
  logs_.LogExchange(saved, "1");

  logs_.Trace("通知接口接收");
  int counter = counter_ + 1;
  if (counter > kRequestCounterLimit) counter = 1;
  counter_ = counter;
  if (host_.PostToHost(0x500, counter, 1)) logs_.Trace("通知接收完毕");
  receiver_.holdOff = kAwaitReplyHoldOffMs;
}

}  // namespace dorvik
