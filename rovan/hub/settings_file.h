#pragma once
// rovan.dat: "[key] ==value" lines in CP936, every byte stored negated so
// the file is not readable as plain text.
#include <cstdint>
#include <fstream>
#include <string>

namespace rovan {

// (256 - b) mod 256 for every byte; its own inverse.
std::string NegateBytes(std::string bytes);

class Tmystream {
 public:
  enum class Mode { Read, ReadWrite };
  // Throws FileOpenError when the file cannot be opened (ReadWrite creates it).
  Tmystream(const std::string& path, Mode mode);

  // The value after the first "==" of the first line containing "[key]";
  // empty when there is none (or when that line carries no "==").
  std::string ReadValue(const std::string& key);
  // Sets the value, adding the line when missing; rewrites the file at once.
  // Throws FileOpenError when the file cannot be written.
  void WriteValue(const std::string& key, const std::string& value);

 private:
  std::string ReadPlain();
  void WritePlain(const std::string& plain);

  std::string path_;
  Mode mode_;
  std::fstream file_;
};

inline constexpr uint16_t kDefaultReplyWaitMs = 60;
inline constexpr int kSmallestReplyWaitMs = 30;

// The reply-wait key 点菜机无应答间隔时间 in CP936.
const std::string& ReplyWaitKey();

// The reply wait from the settings file: 60 when the file or value is
// missing. Throws ConvertError for a value that is not an integer and
// FileOpenError for a file that exists but cannot be opened.
uint16_t LoadSettings(const std::string& path);

enum class ReplyWaitChange { Empty, Unchanged, TooSmall, Stored };

// The wait-time box's new text: checked, and stored when it is a new value
// of at least 30 ms. `replyWait` takes the low 16 bits of the number before
// the file is written, so it keeps the new value even when writing fails
// (FileOpenError is then thrown).
ReplyWaitChange ChangeReplyWait(const std::string& text, uint16_t& replyWait, const std::string& path);

// Text of a decimal integer (optional blanks and sign, or "$" and hex);
// throws ConvertError otherwise.
int64_t ToInteger(const std::string& text);

}  // namespace rovan
