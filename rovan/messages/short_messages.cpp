/*
 * Turns host text into short-message frames queued for matching terminals, and raises the pending
 * count of terminals named by message-server messages; NotifyPendingMessages changes terminals
 * under pool.messageLock.
 */
#include "rovan/messages/short_messages.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "rovan/link/frame_codec.h"
#include "rovan/link/text_fields.h"
#include "rovan/messages/msgserv_exchange.h"
#include "rovan/translation/answer_layout.h"

namespace rovan {

std::string ShortMessageFrame(uint8_t terminal, const std::string& sender, const std::string& text) {
  std::string prepared;
  // Header bytes: 0, the terminal and its complement to 255, the type and its complement, then 1
  // and 1; for terminal 5 that is 0, 5, 250, 28, 227, 1, 1.
  prepared += Char(0);
  prepared += Char(terminal);
  prepared += Char(255 - terminal);
  prepared += Char(kShortMessageType);
  prepared += Char(255 - kShortMessageType);
  prepared += Char(1);
  prepared += Char(1);
  // The sender is cut or padded to three bytes: "AB" becomes "AB " and "ABCD" becomes "ABC".
  std::string from = TrimBlanks(sender).substr(0, 3);
  from.resize(3, ' ');
  return FinishFrame(prepared + from + CutCp936(WrapText20(text), kMaxShortMessageText));
}

int QueueHostMessage(PortPool& pool, const std::string& line) {
  // Fixed columns: sender in 0-2, number in 4-6, text from 8, so "ABC 012 hello" queues "hello"
  // from ABC for terminal 12; a number that is not digits gives 0.
  int number = std::atoi(Columns(line, 4, 3).c_str());
  std::string sender = Columns(line, 0, 3);
  std::string text = Columns(line, 8, std::string::npos);
  int queued = 0;
  for (auto& port : pool.ports) {
    for (auto& terminal : port.Terminals) {
      // No break here: every matching terminal on every line gets a frame.
      if (std::atoi(terminal.Number.c_str()) != number) continue;
      pool.QueueMessage(terminal, ShortMessageFrame(static_cast<uint8_t>(number), sender, text));
      ++queued;
    }
  }
  return queued;
}

int HandleHostMessageFile(PortPool& pool, const ExchangeFolder& folder) {
  TextList lines;
  int queued = 0;
  if (folder.LoadList("DX", lines) && !lines.empty()) queued = QueueHostMessage(pool, lines[0]);
  // The file is deleted even when it could not be read or was empty.
  folder.Delete("DX");
  return queued;
}

int NotifyPendingMessages(PortPool& pool, const std::string& message) {
  std::optional<int> number = MsgServTerminal(message);
  if (!number) return 0;  // a number with a fraction names no terminal
  int raised = 0;
  // The lock is held for the whole scan, so no other holder of messageLock sees PendingCount
  // change part-way through.
  std::lock_guard lock(pool.messageLock);
  for (auto& port : pool.ports) {
    for (auto& terminal : port.Terminals) {
      if (std::atoi(terminal.Number.c_str()) != *number) continue;
      ++terminal.PendingCount;
      ++raised;
      break;  // the first one of each line
    }
  }
  return raised;
}

}  // namespace rovan
