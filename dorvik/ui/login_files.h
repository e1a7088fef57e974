#pragma once
// The lines of Dorvik's login request and of the administrator password
// that the download sends to the terminals.
#include <optional>
#include <string>

namespace dorvik {

// "%-4s %-8s": the user name in at least 4, a blank, the password in at
// least 8; longer values are not cut.
std::string LoginRequestLine(const std::string& user, const std::string& password);

// The password padded with blanks to 8 characters.
std::string AdministratorPasswordLine(const std::string& password);

enum class LoginVerdict { NoAnswer, Accepted, Refused };

// TXT/DL.txt after host message 10: no file, nothing; a first line "1"
// accepts; anything else refuses.
LoginVerdict ReadLoginVerdict(const std::string& txtFolder);

}  // namespace dorvik
