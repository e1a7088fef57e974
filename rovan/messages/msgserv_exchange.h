#pragma once
// The message server's exchange with one client, apart from the sockets:
// 4 decimal digits and the sender name, 4 decimal digits and the message;
// then Rovan answers "OK" and 14 blanks. A client may send further
// exchanges on the same connection.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rovan {

inline constexpr char kMsgServReply[] = "OK              ";  // "OK" and 14 blanks

struct MsgServMessage {
  std::string sender;
  std::string message;
};

class MsgServExchange {
 public:
  enum class Result { NeedMore, Complete, Refused };

  // Takes bytes from the client. Complete: `Take` gives the message and the
  // reply is due (any bytes after it stay for the next exchange). Refused:
  // a length that is not four digits; the connection closes. Four digits
  // keep every field below 10 000 bytes.
  Result Feed(std::string_view bytes);
  MsgServMessage Take();
  // True while part of an exchange has arrived but not all of it.
  bool Started() const { return step_ != Step::SenderLength || !buffer_.empty(); }
  const std::string& Why() const { return why_; }

 private:
  enum class Step { SenderLength, Sender, MessageLength, Message };
  Result Advance();

  Step step_ = Step::SenderLength;
  std::string buffer_;
  size_t length_ = 0;
  MsgServMessage current_;
  std::optional<MsgServMessage> done_;
  std::string why_;
};

// The terminal a message names: its first three characters, blanks trimmed,
// a run of digits with at most one decimal point. Anything else names
// terminal 0; a value with a fraction (1.5) names none (nullopt).
std::optional<int> MsgServTerminal(const std::string& message);

}  // namespace rovan
