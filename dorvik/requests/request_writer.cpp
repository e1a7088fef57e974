#include "dorvik/requests/request_writer.h"

#include "dorvik/requests/request_formats.h"

namespace dorvik {

RequestWriter::RequestWriter(Logs& logs, TMyThread& receiveThread, RequestOutbox& outbox)
    : logs_(logs), receiver_(receiveThread), outbox_(outbox) {}

void RequestWriter::WriteRequest(const std::string& code, std::string_view data) {
  logs_.Trace("准备写入T1");
  receiver_.MarkAlive();
  receiver_.HoldOffAtLeast(1000);
  if (!IsRequestCode(code)) return;
  logs_.Trace("900");
  receiver_.MarkAlive();
  receiver_.HoldOffAtLeast(1000);

  ReadyRequest request;
  request.name = code.substr(0, code.find_last_not_of(' ') + 1);
  request.login = code == "DL  ";
  logs_.Trace(request.name);
  request.lines = RequestLines(code, data);
  outbox_.Submit(std::move(request));
}

}  // namespace dorvik
