/*
 * Checks each terminal request and, when its data starts with a three-digit terminal number, turns
 * it into a ReadyRequest of lines and submits it to the outbox. WriteRequest marks the receive
 * thread alive and holds it off both before the checks and after them. It drops unknown codes
 * silently, and drops data naming no terminal after logging its first bytes in hex.
 */
#include "dorvik/requests/request_writer.h"

#include "dorvik/requests/request_formats.h"

#include <cstdio>

namespace dorvik {

// Only the first three bytes are looked at: "123xyz" passes, while "12" and "A12" fail.
bool NamesATerminal(std::string_view data) {
  if (data.size() < 3) return false;
  for (size_t i = 0; i < 3; ++i) {
    if (data[i] < '0' || data[i] > '9') return false;
  }
  return true;
}

RequestWriter::RequestWriter(Logs& logs, TMyThread& receiveThread, RequestOutbox& outbox)
    : logs_(logs), receiver_(receiveThread), outbox_(outbox) {}

void RequestWriter::WriteRequest(const std::string& code, std::string_view data) {
  logs_.Trace("准备写入T1");
  receiver_.MarkAlive();
  receiver_.HoldOffAtLeast(1000);
  if (!IsRequestCode(code)) return;
  if (!NamesATerminal(data)) {
    // A damaged transmission (noise, or a cut frame spliced to the next)
    // must not reach the host as an order from nobody.
    std::string shown;
    for (size_t i = 0; i < 3 && i < data.size(); ++i) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(data[i]));
      shown += hex;
    }
    logs_.Trace("request " + code.substr(0, code.find_last_not_of(' ') + 1) + " from \"" + shown +
                "\" names no terminal: dropped as damaged");
    return;
  }
  logs_.Trace("900");
  receiver_.MarkAlive();
  receiver_.HoldOffAtLeast(1000);

  ReadyRequest request;
  // Trailing spaces are trimmed, so "DL  " becomes "DL"; an all-space code gives an empty name, as
  // npos + 1 wraps to 0.
  request.name = code.substr(0, code.find_last_not_of(' ') + 1);
  // The login test uses the untrimmed four-character code.
  request.login = code == "DL  ";
  logs_.Trace(request.name);
  request.lines = RequestLines(code, data);
  outbox_.Submit(std::move(request));
}

}  // namespace dorvik
