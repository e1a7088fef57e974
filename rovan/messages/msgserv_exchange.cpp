/*
 * Parses a client's byte stream step by step into sender and message fields, keeping unparsed
 * bytes in buffer_ across Feed calls; MsgServTerminal reads the terminal number a message names.
 */
#include "rovan/messages/msgserv_exchange.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "rovan/link/text_fields.h"

namespace rovan {

MsgServExchange::Result MsgServExchange::Feed(std::string_view bytes) {
  buffer_.append(bytes);
  return Advance();
}

// Loops until a step lacks bytes, a length is bad or one exchange completes; bytes after a
// completed exchange stay in buffer_. Example: "0003ABC0005hello" gives sender "ABC" and message
// "hello".
MsgServExchange::Result MsgServExchange::Advance() {
  for (;;) {
    switch (step_) {
      case Step::SenderLength:
      case Step::MessageLength: {
        if (buffer_.size() < 4) return Result::NeedMore;
        std::string digits = buffer_.substr(0, 4);
        for (char c : digits) {
          if (c < '0' || c > '9') {
            why_ = "a length that is not four digits";
            return Result::Refused;
          }
        }
        // Four checked digits give 0 to 9999; "0000" makes an empty field, which the next step
        // takes without waiting for more bytes.
        length_ = static_cast<size_t>(std::atoi(digits.c_str()));
        buffer_.erase(0, 4);
        step_ = step_ == Step::SenderLength ? Step::Sender : Step::Message;
        break;
      }
      case Step::Sender:
      case Step::Message: {
        if (buffer_.size() < length_) return Result::NeedMore;
        std::string field = buffer_.substr(0, length_);
        buffer_.erase(0, length_);
        if (step_ == Step::Sender) {
          current_.sender = std::move(field);
          step_ = Step::MessageLength;
          break;
        }
        current_.message = std::move(field);
        // done_ holds one message until Take; Serve takes it before feeding again.
        done_ = std::move(current_);
        current_ = {};
        step_ = Step::SenderLength;
        return Result::Complete;
      }
    }
  }
}

MsgServMessage MsgServExchange::Take() {
  // With no completed message, Take gives empty fields.
  MsgServMessage message = done_.value_or(MsgServMessage{});
  done_.reset();
  return message;
}

std::optional<int> MsgServTerminal(const std::string& message) {
  // Examples: "12 hello" names 12, "1.0" names 1, "1.5" names none, and "ab " or three leading
  // blanks name 0.
  std::string text = TrimBlanks(message.substr(0, 3));
  int points = 0, digits = 0;
  for (char c : text) {
    if (c == '.') {
      ++points;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      ++digits;
    } else {
      return 0;
    }
  }
  if (digits == 0 || points > 1) return 0;
  double value = std::strtod(text.c_str(), nullptr);
  if (value != std::floor(value)) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace rovan
