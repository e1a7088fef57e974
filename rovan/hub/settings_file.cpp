/*
 * Reads and writes the negated settings file and turns its text into the reply wait. Tmystream
 * keeps an fstream on the file; ReadValue and WriteValue each reread the whole file through
 * ReadPlain, and WriteValue rebuilds every line and hands the text to WritePlain. LoadSettings
 * reads the wait at start-up, and ChangeReplyWait checks a typed wait before storing it; both
 * parse through ToInteger.
 */
#include "rovan/hub/settings_file.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <vector>

#include "platform/cp936.h"
#include "platform/exchange_files.h"
#include "rovan/hub/app_errors.h"

namespace rovan {

std::string NegateBytes(std::string bytes) {
  // Example: byte 65 becomes 191 and 191 becomes 65 again; a zero byte stays zero, since 256 cast
  // to uint8_t is 0.
  for (char& c : bytes) c = static_cast<char>(static_cast<uint8_t>(256 - static_cast<uint8_t>(c)));
  return bytes;
}

const std::string& ReplyWaitKey() {
  static const std::string key = platform::Utf8ToCp936("点菜机无应答间隔时间");
  return key;
}

Tmystream::Tmystream(const std::string& path, Mode mode) : path_(path), mode_(mode) {
  auto flags = std::ios::in | std::ios::binary;
  if (mode == Mode::ReadWrite) {
    // An fstream opened with in|out fails on a missing file, so an append stream creates it first
    // and leaves an existing file's bytes as they are.
    std::ofstream create(path, std::ios::app | std::ios::binary);  // created empty when missing
    flags |= std::ios::out;
  }
  file_.open(path, flags);
  if (!file_.is_open()) throw FileOpenError("Cannot open file \"" + path + "\"");
}

std::string Tmystream::ReadPlain() {
  // An earlier read ran to the end and set eofbit; without clearing it, the seek and the next read
  // would fail.
  file_.clear();
  file_.seekg(0);
  std::string stored((std::istreambuf_iterator<char>(file_)), std::istreambuf_iterator<char>());
  return NegateBytes(std::move(stored));
}

void Tmystream::WritePlain(const std::string& plain) {
  file_.close();
  // Renamed into place: a write that fails leaves the settings as they were.
  std::filesystem::path path(path_);
  std::string folder = path.has_parent_path() ? path.parent_path().string() : ".";
  bool written = platform::ReplaceFileBytes(folder, path.filename().string(), NegateBytes(plain));
  // Reopened even when the write failed, so later reads go to the file now at the path rather than
  // the one the closed stream held.
  file_.open(path_, std::ios::in | std::ios::out | std::ios::binary);
  if (!written) throw FileOpenError("Cannot write file \"" + path_ + "\"");
}

std::string Tmystream::ReadValue(const std::string& key) {
  for (const auto& line : platform::SplitLines(ReadPlain())) {
    // A plain substring test: "[key]" may stand anywhere in the line, and the first matching line
    // wins.
    if (line.find("[" + key + "]") == std::string::npos) continue;
    size_t equals = line.find("==");
    return equals == std::string::npos ? std::string() : line.substr(equals + 2);
  }
  return {};
}

void Tmystream::WriteValue(const std::string& key, const std::string& value) {
  if (mode_ != Mode::ReadWrite) throw FileOpenError("File \"" + path_ + "\" is open for reading only");
  std::vector<std::string> lines = platform::SplitLines(ReadPlain());
  bool found = false;
  for (auto& line : lines) {
    if (line.find("[" + key + "]") == std::string::npos) continue;
    size_t equals = line.find("==");
    // Everything up to and including the first "==" is kept and the old value is dropped; a
    // matching line without "==" is rebuilt whole.
    line = equals == std::string::npos ? "[" + key + "] ==" + value : line.substr(0, equals + 2) + value;
    found = true;
    break;
  }
  if (!found) lines.push_back("[" + key + "] ==" + value);
  std::string plain;
  for (const auto& line : lines) plain += line + "\r\n";
  WritePlain(plain);
}

int64_t ToInteger(const std::string& text) {
  size_t at = 0;
  while (at < text.size() && text[at] == ' ') ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  int base = 10;
  if (at < text.size() && text[at] == '$') {
    base = 16;
    ++at;
  }
  // Text that is empty, or holds only blanks, a sign or "$", has no digit and throws.
  if (at >= text.size()) throw ConvertError("'" + text + "' is not a valid integer value");
  int64_t value = 0;
  for (; at < text.size(); ++at) {
    int digit = std::isdigit(static_cast<unsigned char>(text[at])) ? text[at] - '0'
                : base == 16 && std::isxdigit(static_cast<unsigned char>(text[at]))
                    ? std::tolower(static_cast<unsigned char>(text[at])) - 'a' + 10
                    : -1;
    // Checked before multiplying, so a value past INT64_MAX throws instead of wrapping. Example:
    // "$1F" gives 1, then 1*16+15 = 31; "-42" gives 42, negated on return.
    if (digit < 0 || value > (INT64_MAX - digit) / base) throw ConvertError("'" + text + "' is not a valid integer value");
    value = value * base + digit;
  }
  return negative ? -value : value;
}

uint16_t LoadSettings(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return kDefaultReplyWaitMs;
  Tmystream stream(path, Tmystream::Mode::Read);
  std::string value = stream.ReadValue(ReplyWaitKey());
  if (value.empty()) return kDefaultReplyWaitMs;
  // Only the low 16 bits are kept: 65566 becomes 30, and -1 becomes 65535.
  return static_cast<uint16_t>(ToInteger(value) & 0xFFFF);
}

ReplyWaitChange ChangeReplyWait(const std::string& text, uint16_t& replyWait, const std::string& path) {
  size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return ReplyWaitChange::Empty;
  // Trailing blanks are cut too, since ToInteger throws on them.
  std::string trimmed = text.substr(begin, text.find_last_not_of(' ') - begin + 1);
  int64_t number = ToInteger(trimmed);
  // Checked before the lower limit: a wait under 30 that is already held (say 20 from the file),
  // typed again, gives Unchanged, not TooSmall.
  if (number == replyWait) return ReplyWaitChange::Unchanged;
  if (number < kSmallestReplyWaitMs) return ReplyWaitChange::TooSmall;
  replyWait = static_cast<uint16_t>(number & 0xFFFF);
  Tmystream stream(path, Tmystream::Mode::ReadWrite);
  stream.WriteValue(ReplyWaitKey(), text);
  return ReplyWaitChange::Stored;
}

}  // namespace rovan
