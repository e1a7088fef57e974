/*
 * Builds the padded login and administrator-password lines for the terminals, and turns DL.txt in
 * the given folder into a verdict.
 */
#include "dorvik/ui/login_files.h"

#include "platform/exchange_files.h"

namespace dorvik {

namespace {
std::string LeftAligned(std::string text, size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}
}  // namespace

std::string LoginRequestLine(const std::string& user, const std::string& password) {
  return LeftAligned(user, 4) + " " + LeftAligned(password, 8);
}

std::string AdministratorPasswordLine(const std::string& password) { return LeftAligned(password, 8); }

LoginVerdict ReadLoginVerdict(const std::string& txtFolder) {
  auto lines = platform::ReadLines(txtFolder, "DL.txt");
  if (!lines) return LoginVerdict::NoAnswer;
  // A file that exists but is empty refuses, as does a first line such as "1 " with a trailing
  // blank.
  return !lines->empty() && (*lines)[0] == "1" ? LoginVerdict::Accepted : LoginVerdict::Refused;
}

}  // namespace dorvik
