#pragma once
// Where a served program keeps its exchange files and which lines its
// register names, found as the program itself finds them.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mqtt_gateway {

// "ROVAN_HOME" / "DORVIK_HOME".
std::string HomeVariable(const std::string& program);

// A program's base folder from its environment (`lookUp` gives a variable's
// value, nullopt when unset) and the folder of its program file, by the
// programs' own rule: the home variable when set, else beside the program
// file, else (a system folder, or one it cannot write) its data folder.
std::string ProgramBaseFolder(const std::string& program, const std::function<std::optional<std::string>(const std::string&)>& lookUp,
                              const std::string& programFolder);

// A Rovan line of 基站.Txt: its port name as the register spells it
// ("Com1") and the n of its T<n>.Txt (0 when the name has no number).
struct RegisterLine {
  std::string name;
  int port = 0;
};

// Rovan's lines from `<exchange>/基站.Txt`; nothing when it cannot be read.
std::optional<std::vector<RegisterLine>> RovanRegisterLines(const std::string& exchangeFolder);
// Dorvik's one line from `<exchange>/基站.txt` ("COM3": what it labels its
// station's line with); nothing when it cannot be read or names none.
std::optional<std::string> DorvikStationLine(const std::string& exchangeFolder);

// Line 1 of a request file: the four-byte code, a blank, three digits.
struct RequestHead {
  std::string code;
  std::string terminal;
};
std::optional<RequestHead> ParseRequestHead(const std::string& line1);

}  // namespace mqtt_gateway
