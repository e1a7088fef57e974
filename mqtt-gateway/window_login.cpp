#include "mqtt-gateway/window_login.h"

#include <fstream>
#include <sstream>

#include "platform/cp936.h"
#include "platform/exchange_files.h"

namespace mqtt_gateway {

namespace {
std::string Padded(std::string text, size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}
}  // namespace

std::string LoginFileName(const std::string& program) { return program == "rovan" ? "DL.Txt" : "DL.txt"; }

std::string LoginRequestLine(const std::string& program, const std::string& user, const std::string& password) {
  if (program == "rovan") return Padded(user, 5) + password;
  return Padded(user, 4) + " " + Padded(password, 8);
}

bool HoldsLoginRequest(const std::vector<std::string>& dlLines) {
  // Both programs pad the user, so a request is never one byte long; a
  // verdict is "1" or, from any host, some other short refusal.
  return !dlLines.empty() && dlLines[0].size() >= 5;
}

std::optional<std::vector<Operator>> ReadOperators(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::vector<Operator> operators;
  for (const auto& line : platform::SplitLines(bytes.str())) {
    std::istringstream fields(line);
    Operator entry;
    if (!(fields >> entry.user) || entry.user[0] == '#' || !(fields >> entry.password)) continue;
    // Written by people in UTF-8; the programs write CP936.
    entry.user = platform::Utf8ToCp936Exactly(entry.user).value_or(entry.user);
    entry.password = platform::Utf8ToCp936Exactly(entry.password).value_or(entry.password);
    operators.push_back(std::move(entry));
  }
  return operators;
}

std::string LoginVerdict(const std::string& program, const std::string& requestLine, const std::vector<Operator>& operators) {
  for (const auto& entry : operators) {
    if (LoginRequestLine(program, entry.user, entry.password) == requestLine) return kLoginAccepted;
  }
  return kLoginRefused;
}

}  // namespace mqtt_gateway
