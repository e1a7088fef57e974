#include "rovan/translation/trans_txt.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/cp936.h"
#include "rovan/link/frame_codec.h"
#include "rovan/link/link_health.h"
#include "rovan/link/text_fields.h"
#include "rovan/translation/answer_layout.h"
#include "rovan/translation/catalogue.h"

namespace rovan {

namespace {
constexpr const char* kUnit = "TransTxt";
constexpr uint8_t kOrderType = 18;
constexpr uint8_t kShortMessageType = 28;
constexpr uint8_t kLoginType = 29;
constexpr uint8_t kPasswordType = 30;

bool SameIgnoringAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y && (x >= 0x80 || y >= 0x80 || std::tolower(x) != std::tolower(y))) return false;
  }
  return true;
}

// Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) about
// `"literal" + std::string` temporaries.
std::string RequestFileName(int port) {
  std::string name = "T";
  name += std::to_string(port);
  name += ".Txt";
  return name;
}

}  // namespace

const std::string& BusyText() {
  static const std::string text = platform::Utf8ToCp936("系统繁忙,请稍后重试!");
  return text;
}

int ExchangePortNumber(const std::string& portName) { return std::atoi(TrimBlanks(Columns(portName, 3, 2)).c_str()); }

std::string BuildLoginReply(uint8_t terminal, uint8_t type, uint8_t result, const std::string& name) {
  std::string prepared;
  prepared += Char(0);
  prepared += Char(terminal);
  prepared += Char(255 - terminal);
  prepared += Char(type);
  prepared += Char(255 - type);
  prepared += Char(1);
  prepared += Char(1);
  prepared += Char(result);
  std::string field = name.substr(0, 10);
  field.resize(10, ' ');
  return FinishFrame(prepared + field);
}

bool TOperateFile::WaitReply(int port, const std::string& header, TextList& list) {
  double deadline = clock_.NowMs() + kReplyWaitLimitMs;
  for (;;) {
    double left = deadline - clock_.NowMs();
    if (left <= 0) return false;
    auto message = queue_.Take(clock_, left, kMsgHost);
    if (!message) return false;
    if (message->message == kMsgQuit) return false;
    if (message->message != kMsgHost || message->lParam < 1 || message->lParam > 8) continue;
    if (message->lParam != port) continue;  // another line's answer, maybe with the same header
    TextList answer;
    std::string name = "R";
    name += std::to_string(message->lParam);
    if (!folder_.LoadList(name, answer)) continue;
    if (!answer.empty() && SameIgnoringAsciiCase(answer[0], header)) {
      list = std::move(answer);
      return true;
    }
  }
}

TTransTxt::TTransTxt(TReadThread& link, IHostNotifier& host, std::string exchangeFolder)
    : link_(link), host_(host), folder_(std::move(exchangeFolder)), waiter_(link.Messages(), link.Clock(), folder_) {}

std::optional<std::string> TTransTxt::ReadHotelName() const {
  TextList lines;
  if (!folder_.LoadList("酒店名称", lines) || lines.empty() || lines[0].empty()) return std::nullopt;
  return lines[0];
}

bool TTransTxt::WriteRequest(const TMComDcj& port, uint8_t type, const TDcjXx& terminal, std::string& header) {
  list_.clear();
  CatalogueEntry entry = Lookup(type);
  header = entry.code + " " + terminal.Number;
  list_.push_back(header);

  const std::string& data = port.Request;
  if (type == kOrderType) {
    size_t recordLength = static_cast<size_t>(terminal.RecordLen);
    if (recordLength == 0 && !data.empty()) {
      // The last packet carried no data, so its length cannot say how long a
      // record is: the earlier records are kept at the order record's width.
      recordLength = 34;
      link_.Ui().AssertLog("order from terminal " + terminal.Number + " with an empty last packet", kUnit, __LINE__);
    }
    for (size_t at = 0; recordLength > 0 && at < data.size(); at += recordLength) {
      list_.push_back(FormatTimeTail(SplitFields(data.substr(at, recordLength), entry.widths),
                                     static_cast<int>(recordLength)));
    }
  } else if (!data.empty()) {
    std::string fields = data;
    if (type == kShortMessageType && data.rfind("200", 0) == 0) {
      fields = std::string("200") + (data.back() == '\x01' ? "01" : "02");
    }
    list_.push_back(SplitFields(fields, entry.widths));
  }

  int portNumber = ExchangePortNumber(port.PortName);
  std::string number = std::to_string(portNumber);
  platform::Clock& clock = link_.Clock();
  // The previous answer must be gone: a late or repeated notice would
  // otherwise hand its answer to this request (same code, same terminal).
  bool deleted = folder_.Delete("R" + number);
  for (int attempt = 0; !deleted && attempt < kFileRetries; ++attempt) {
    clock.SleepMs(kFileRetryPauseMs);
    deleted = folder_.Delete("R" + number);
  }
  if (!deleted) {
    ReportWrite(portNumber, false, "cannot delete R" + number + ".Txt");
    return false;
  }
  bool saved = folder_.SaveList(list_, "T" + number, host_.HandOvers());
  for (int attempt = 0; !saved && attempt < kFileRetries && !link_.Terminated(); ++attempt) {
    clock.SleepMs(kFileRetryPauseMs);
    saved = folder_.SaveList(list_, "T" + number, host_.HandOvers());
  }
  // Refused by the close, or cut short by it: no write fault to report.
  if (!saved && link_.Terminated()) return false;
  ReportWrite(portNumber, saved, "cannot write T" + number + ".Txt");
  return saved;
}

void TTransTxt::ReportWrite(int port, bool written, const std::string& what) {
  bool& failing = writeFailing_[port];
  if (!written && !failing) {
    link_.Ui().AssertLog(what + "; requests of this line are answered busy until it can be written", kUnit, __LINE__);
  } else if (written && failing) {
    link_.Ui().AssertLog(RequestFileName(port) + " can be written again", kUnit, __LINE__);
  }
  failing = !written;
}

void TTransTxt::Translate(TReadThread& link, TMComDcj& port, TDcjXx& terminal) {
  uint8_t type = terminal.State;
  if (type == 0) return;
  if (!((type >= 1 && type <= 4) || type == 33)) terminal.AnswerType = type;
  if (type == kOfferedState) {
    link.DeliverWaitingMessage();
    return;
  }
  int number = ExchangePortNumber(port.PortName);
  AwaitHostRead(number);
  // The host closed us while we waited for it to read: it takes no request
  // any more, and a request handed over now would be booked again by the
  // waiter's retry with the next link.
  if (link.Terminated()) {
    NoteNotHandedOver(terminal);
    return;
  }
  if (!WriteRequest(port, type, terminal, terminal.Header)) {
    if (link.Terminated()) {
      NoteNotHandedOver(terminal);
      return;
    }
    // No notice without the new file. The time query has had its answer.
    // A short message is left unacknowledged: the terminal keeps it and
    // offers it again at a later poll (an answer would carry the message's
    // type and show as a garbled message from nobody). Everything else is
    // told to try again, and its repeat goes to the host.
    terminal.RepeatKey.clear();
    if (type == kShortMessageType) {
      link.AdvanceTerminal();
    } else if (type != kTimeType) {
      QueueText(BusyText());
    }
    return;
  }
  if (type == kTimeType || type == kShortMessageType) ExpectHostRead(number);
  int portDigit = port.PortName.empty() ? 0 : std::atoi(port.PortName.substr(port.PortName.size() - 1).c_str());
  // Refused only once the close is confirmed, which ends the link first.
  if (!host_.PostToHost(kMsgHost, 0, portDigit) && link.Terminated()) {
    NoteNotHandedOver(terminal);
    return;
  }
  double noticeAt = link.Clock().NowMs();
  if (terminal.Health != nullptr) terminal.Health->requests.Add();
  if (type == kTimeType) return;
  if (type == kShortMessageType) {
    link.SendAnswer(CommandFrame(terminal.Address(), kAckPacket));
    return;
  }
  ProgramHealth* program = link.Health() != nullptr ? &link.Health()->Program() : nullptr;
  if (program != nullptr) program->requestsWaiting.Set(1);
  bool answered = waiter_.WaitReply(number, terminal.Header, list_);
  if (program != nullptr) {
    program->requestsWaiting.Set(0);
    if (!answered) program->hostAnswersMissing.Add();
  }
  link.NoteAnswerReady(terminal);
  if (!answered) {
    QueueText(BusyText());
    terminal.RepeatKey.clear();
    return;
  }
  if (terminal.Health != nullptr) terminal.Health->hostLatency.Observe((link.Clock().NowMs() - noticeAt) / 1000.0);
  if (type == kLoginType || type == kPasswordType) {
    SendLoginAnswer(port, terminal, type);
    return;
  }
  BuildAnswer(list_, terminal);
  link.SendNextPacket();
}

void TTransTxt::NoteNotHandedOver(const TDcjXx& terminal) {
  link_.Ui().AssertLog("request of terminal " + terminal.Number + " not handed to the host: the link is ending", kUnit,
                       __LINE__);
}

void TTransTxt::ExpectHostRead(int port) {
  if (!watch_) {
    watch_ = std::make_unique<platform::OpenWatch>(folder_.Path());
    if (!watch_->Usable()) link_.Ui().AssertLog("cannot watch the exchange folder for the host's reads", kUnit, __LINE__);
  }
  if (!watch_->Usable()) return;
  watch_->Expect(RequestFileName(port));
  unread_[port] = link_.Clock().NowMs();
}

void TTransTxt::AwaitHostRead(int port) {
  auto pending = unread_.find(port);
  if (pending == unread_.end()) return;
  double noticeAt = pending->second;
  unread_.erase(pending);
  std::string name = RequestFileName(port);
  platform::Clock& clock = link_.Clock();
  int fd = watch_->Fd();
  // In short slices, so that a link told to end is not held here.
  while (!watch_->Opened(name) && !link_.Terminated()) {
    double left = noticeAt + kHostReadLimitMs - clock.NowMs();
    if (left <= 0) {
      std::string text = "the host has not read ";
      text += name;
      text += " within 5 s of its notice; it is replaced";
      link_.Ui().AssertLog(text, kUnit, __LINE__);
      return;
    }
    clock.WaitReadable(std::span<const int>(&fd, 1), std::min(left, 100.0));
  }
}

void TTransTxt::SendLoginAnswer(TMComDcj& port, TDcjXx& terminal, uint8_t type) {
  // An answer without a result line is a refusal; the link goes on.
  std::string result = list_.size() > 1 ? list_[1] : std::string();
  std::string name = Columns(result, 2, 8);
  int number = terminal.Address();
  bool accepted = !result.empty() && result[0] == '1';
  if (type == kLoginType) {
    if (accepted) {
      link_.SetLogin(number, TrimBlanks(Columns(port.Request, 10, 4)), name);
    } else {
      link_.SetLogin(number, "", "");
    }
  }
  link_.SendAnswer(BuildLoginReply(terminal.Address(), type, accepted ? 1 : 2, name));
}

int TTransTxt::BuildAnswer(const TextList& list, TDcjXx& terminal) {
  TextList lines;
  if (list.size() > 1) {
    lines.assign(list.begin() + 1, list.end());
  } else {
    lines = {BusyText()};
    terminal.RepeatKey.clear();
  }
  terminal.Packets = SplitAnswer(lines);
  terminal.NextPacket = 0;
  return static_cast<int>(terminal.Packets.size());
}

void TTransTxt::QueueText(const std::string& text) {
  TDcjXx& terminal = link_.ServedTerminal();
  terminal.Packets = TextPieces(text);
  terminal.NextPacket = 0;
  link_.SendNextPacket();
}

}  // namespace rovan
