#pragma once
// The parts of a program's --check that both programs share: is the set-up
// one the program can start with, told without starting it. Each problem
// is one line a person can act on.
#include <string>
#include <vector>

namespace platform::service {

class SetupProblems {
 public:
  void Add(std::string problem) { lines_.push_back(std::move(problem)); }
  const std::vector<std::string>& Lines() const { return lines_; }
  bool Empty() const { return lines_.empty(); }
  // What is worth knowing and no problem (what a line offers), said on
  // standard output before the summary.
  void Note(std::string note) { notes_.push_back(std::move(note)); }
  const std::vector<std::string>& Notes() const { return notes_; }

  // The base folder exists, is a folder, and the program can write in it
  // and in its TXT. `envVar` names the variable that chose it.
  void CheckBaseFolder(const std::string& base, const char* envVar);
  // The message folder is usable: an existing one must be ours and closed
  // to others; a missing one must be creatable (its parent exists and is
  // writable). Nothing is created.
  void CheckMessageFolder();
  // The device of a port name (COMPORT_DIR/COM1, else /dev/ttyS0) exists
  // and opens for reading and writing. Opened and closed at once, without
  // changing its settings (the low-latency flag is asked for and the
  // driver's settings put back); what it offers for low latency is noted.
  void CheckSerialLine(const std::string& portName);
  // When the variable is set: "host:port", the port 0 to 65535, and the
  // program can listen there as it will (the address is the machine's, the
  // port nobody else's).
  void CheckAddressVariable(const char* envVar);

 private:
  std::vector<std::string> lines_;
  std::vector<std::string> notes_;
};

// "host:port" (host a name, an IPv4 address or a bracketed IPv6 address):
// true, else false with the reason.
bool ParseHostPort(const std::string& text, std::string& reason);

// Prints the notes on standard output and every problem on standard error,
// one line each with the program's name, or else the summary on standard
// output; returns the exit code (0 or 1).
int ReportSetup(const std::string& program, const SetupProblems& problems, const std::string& summary);

}  // namespace platform::service
