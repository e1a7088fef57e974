#pragma once
// The programs' window login, judged locally: an operator may log in with
// a user and password listed in `<stateDir>/operators` (lines `user
// password`, blanks between; `#` starts a comment line). Each program
// writes its login request line in its own layout to its DL file, and
// reads the verdict from the same file's first line ("1" accepts).
#include <optional>
#include <string>
#include <vector>

namespace mqtt_gateway {

inline constexpr char kLoginAccepted[] = "1";
inline constexpr char kLoginRefused[] = "0";

// "DL.Txt" (Rovan) / "DL.txt" (Dorvik).
std::string LoginFileName(const std::string& program);

// The request line `program` writes for this user and password (CP936):
// Rovan pads the user to 5 and the password follows at once; Dorvik pads
// the user to 4 and the password to 8, a blank between.
std::string LoginRequestLine(const std::string& program, const std::string& user, const std::string& password);

// True when the DL file's first line is a request, not a verdict written
// back (by us or by an earlier host).
bool HoldsLoginRequest(const std::vector<std::string>& dlLines);

struct Operator {
  std::string user, password;  // CP936, as the programs write them
};
// The operators file's entries; nothing when it cannot be read.
std::optional<std::vector<Operator>> ReadOperators(const std::string& path);

// "1" when some operator's request line is exactly the request, else "0".
std::string LoginVerdict(const std::string& program, const std::string& requestLine, const std::vector<Operator>& operators);

}  // namespace mqtt_gateway
