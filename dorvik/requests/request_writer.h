#pragma once
// Turns every terminal request into the lines of TXT/T1.txt and hands them
// to the outbox, which gives them to the host one at a time.
#include <string>

#include "dorvik/requests/logs.h"
#include "dorvik/requests/request_outbox.h"
#include "dorvik/station/my_thread.h"
#include "dorvik/station/rcv_thread.h"

namespace dorvik {

// A request's data starts with the sending terminal's number, three digits.
bool NamesATerminal(std::string_view data);

class RequestWriter final : public IRequestSink {
 public:
  RequestWriter(Logs& logs, TMyThread& receiveThread, RequestOutbox& outbox);

  void WriteRequest(const std::string& code, std::string_view data) override;
  int ServicePending() override { return outbox_.Service(); }

 private:
  Logs& logs_;
  TMyThread& receiver_;
  RequestOutbox& outbox_;
};

}  // namespace dorvik
