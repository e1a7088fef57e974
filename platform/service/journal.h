#pragma once
// Log lines to the systemd journal, with fields that let one line's,
// terminal's or request's history be found (journalctl LINE=Com1). Only
// under systemd: elsewhere the programs' own files and standard error are
// the whole record, as before.
#include <string>
#include <string_view>

namespace platform::service {

// Journal priorities (syslog levels).
inline constexpr int kJournalError = 3;
inline constexpr int kJournalWarning = 4;
inline constexpr int kJournalInfo = 6;

struct JournalFields {
  std::string line;      // a port name as written: "Com1", "COM3"
  std::string terminal;  // the terminal's number as written: "007", "7"
  std::string request;   // a request code without its padding: "KT", "ZDCX"
  bool operator==(const JournalFields&) const = default;
};

// The fields a log text names: a port name (COMn in any letter case), a
// terminal ("terminal 7"), and a request head ("KT   007": code and
// terminal number, as the exchange files begin).
JournalFields FieldsOf(std::string_view text);

// True when the program runs as a systemd service (INVOCATION_ID is set),
// read once.
bool JournalEnabled();

// The program's name for SYSLOG_IDENTIFIER; set once at start.
void SetJournalIdentifier(const std::string& program);

// One journal entry with MESSAGE, PRIORITY and the fields the text names;
// nothing when JournalEnabled() is false. `text` is UTF-8. Never throws.
void JournalLine(int priority, std::string_view text) noexcept;

}  // namespace platform::service
