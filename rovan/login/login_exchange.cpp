/*
 * Builds the operator's login request line and reads the host's verdict back from the exchange
 * folder's login file.
 */
#include "rovan/login/login_exchange.h"

#include <stdexcept>

namespace rovan {

std::string LoginRequestLine(const std::string& number, const std::string& password) {
  std::string line = number;
  // A number such as "12" becomes "12   "; a number longer than 5 is kept whole, so the password
  // starts later.
  if (line.size() < 5) line.resize(5, ' ');
  return line + password;
}

LoginState ReadLoginAnswer(const ExchangeFolder& folder) {
  TextList lines;
  try {
    if (!folder.LoadList(kLoginFile, lines)) return LoginState::Refused;
  } catch (const std::runtime_error&) {
    // A thrown folder error leaves the answer awaited rather than refused.
    return LoginState::Awaited;
  }
  return !lines.empty() && lines[0] == "1" ? LoginState::Accepted : LoginState::Refused;
}

}  // namespace rovan
