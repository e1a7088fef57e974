/*
 * Builds one journal entry per log text. FieldsOf scans the text for a port name, a request head
 * or a "terminal N" phrase. JournalLine adds what was found as LINE, TERMINAL and REQUEST, beside
 * MESSAGE, PRIORITY and the identifier. The character tests are plain ASCII, so the scan does not
 * depend on the locale.
 */
#include "platform/service/journal.h"

#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace platform::service {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsAlnum(char c) { return IsDigit(c) || IsUpper(c) || (c >= 'a' && c <= 'z'); }
char Lower(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Where a word of `text` starts: at the beginning or after a character that
// is no letter or digit.
bool WordStart(std::string_view text, size_t at) { return at == 0 || !IsAlnum(text[at - 1]); }
bool WordEnd(std::string_view text, size_t at) { return at >= text.size() || !IsAlnum(text[at]); }

size_t Digits(std::string_view text, size_t at) {
  size_t end = at;
  while (end < text.size() && IsDigit(text[end])) ++end;
  return end - at;
}

std::string PortName(std::string_view text) {
  // A match needs "com" in any letter case at a word start, then one to three digits that end the
  // word. "on Com12:" gives "Com12", while "telecom1" and "COM1234" give nothing. at + 4 leaves
  // room for the shortest match, "com1".
  for (size_t at = 0; at + 4 <= text.size(); ++at) {
    if (!WordStart(text, at) || Lower(text[at]) != 'c' || Lower(text[at + 1]) != 'o' || Lower(text[at + 2]) != 'm') continue;
    size_t digits = Digits(text, at + 3);
    if (digits > 0 && digits <= 3 && WordEnd(text, at + 3 + digits)) return std::string(text.substr(at, 3 + digits));
  }
  return {};
}

std::string TerminalWord(std::string_view text) {
  constexpr std::string_view kWord = "terminal ";
  // Only lowercase "terminal " counts. The search resumes one past each miss, so "terminal x,
  // terminal 7" still yields "7".
  for (size_t at = text.find(kWord); at != std::string_view::npos; at = text.find(kWord, at + 1)) {
    size_t digits = Digits(text, at + kWord.size());
    if (WordStart(text, at) && digits > 0 && digits <= 3 && WordEnd(text, at + kWord.size() + digits)) {
      return std::string(text.substr(at + kWord.size(), digits));
    }
  }
  return {};
}

// "KT   007", "ZDCX 007": two to four capitals, blanks, three digits.
bool RequestHead(std::string_view text, JournalFields& fields) {
  // Six characters is the shortest head: two letters, one blank and three digits. The letter run
  // is taken whole, so a run of five capitals never matches.
  for (size_t at = 0; at + 6 <= text.size(); ++at) {
    if (!WordStart(text, at)) continue;
    size_t letters = 0;
    while (at + letters < text.size() && IsUpper(text[at + letters])) ++letters;
    if (letters < 2 || letters > 4) continue;
    size_t blanks = at + letters;
    while (blanks < text.size() && text[blanks] == ' ') ++blanks;
    // "KT   007" has 2 letters and 3 blanks, and "ZDCX 007" has 4 and 1: both reach exactly 5.
    if (blanks == at + letters || blanks - at > 5) continue;  // the code is padded to four, then one blank
    if (Digits(text, blanks) != 3 || !WordEnd(text, blanks + 3)) continue;
    // "COM 123" is no request.
    std::string code(text.substr(at, letters));
    if (code == "COM") continue;
    fields.request = code;
    fields.terminal = std::string(text.substr(blanks, 3));
    return true;
  }
  return false;
}

std::mutex g_identifierLock;
std::string g_identifier = "rovan-dorvik";

}  // namespace

JournalFields FieldsOf(std::string_view text) {
  JournalFields fields;
  fields.line = PortName(text);
  // A request head already carries the terminal number, so the "terminal N" phrase is looked for
  // only when there is no head.
  if (!RequestHead(text, fields)) fields.terminal = TerminalWord(text);
  return fields;
}

bool JournalEnabled() {
  static const bool enabled = [] {
    const char* invocation = std::getenv("INVOCATION_ID");
    return invocation != nullptr && *invocation != '\0';
  }();
  return enabled;
}

void SetJournalIdentifier(const std::string& program) {
  std::lock_guard guard(g_identifierLock);
  g_identifier = program;
}

void JournalLine(int priority, std::string_view text) noexcept {
  if (!JournalEnabled()) return;
  try {
    JournalFields fields = FieldsOf(text);
    std::string identifier;
    {
      std::lock_guard guard(g_identifierLock);
      // Copied under the lock so the send itself runs without it, even while another thread sets
      // the name.
      identifier = g_identifier;
    }
    std::vector<std::string> entries;
    entries.push_back("MESSAGE=" + std::string(text));
    entries.push_back("PRIORITY=" + std::to_string(priority));
    entries.push_back("SYSLOG_IDENTIFIER=" + identifier);
    if (!fields.line.empty()) entries.push_back("LINE=" + fields.line);
    if (!fields.terminal.empty()) entries.push_back("TERMINAL=" + fields.terminal);
    if (!fields.request.empty()) entries.push_back("REQUEST=" + fields.request);
    std::vector<iovec> vector;
    // Built only after entries has stopped growing, so the pointers into its strings stay valid
    // through the send.
    for (auto& entry : entries) vector.push_back({entry.data(), entry.size()});
    // The vector form of sd_journal_send: the fields vary with the text.
    sd_journal_sendv(vector.data(), static_cast<int>(vector.size()));
  } catch (...) {
    // A log line is never worth ending the caller for.
  }
}

}  // namespace platform::service
