#include "mqtt-gateway/program_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "platform/exchange_files.h"

namespace mqtt_gateway {

namespace {
std::string TrimBlanks(const std::string& text) {
  size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

std::string WithoutTrailingSlashes(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

std::optional<std::string> NonEmpty(const std::function<std::optional<std::string>(const std::string&)>& lookUp,
                                    const std::string& name) {
  auto value = lookUp(name);
  if (!value || value->empty()) return std::nullopt;
  return WithoutTrailingSlashes(*value);
}
}  // namespace

std::string HomeVariable(const std::string& program) { return program == "rovan" ? "ROVAN_HOME" : "DORVIK_HOME"; }

std::string ProgramBaseFolder(const std::string& program, const std::function<std::optional<std::string>(const std::string&)>& lookUp,
                              const std::string& programFolder) {
  if (auto home = NonEmpty(lookUp, HomeVariable(program))) return *home;
  // As platform::DefaultBaseFolder, with the program's environment in
  // place of ours: a system folder counts as not its own even for root.
  bool system = false;
  for (const char* prefix : {"/usr/", "/bin", "/sbin", "/opt/", "/snap/"}) system |= programFolder.rfind(prefix, 0) == 0;
  if (!system && access(programFolder.c_str(), W_OK) == 0) return programFolder;
  std::string data;
  if (auto xdg = NonEmpty(lookUp, "XDG_DATA_HOME")) {
    data = *xdg;
  } else {
    auto home = NonEmpty(lookUp, "HOME");
    if (!home) {
      if (const passwd* entry = getpwuid(getuid())) home = entry->pw_dir;
    }
    data = home.value_or("") + "/.local/share";
  }
  return data + "/" + program;
}

std::optional<std::vector<RegisterLine>> RovanRegisterLines(const std::string& exchangeFolder) {
  auto stations = platform::ReadLines(exchangeFolder, "基站.Txt");
  if (!stations) return std::nullopt;
  std::vector<RegisterLine> lines;
  for (const auto& station : *stations) {
    if (TrimBlanks(station).empty()) continue;
    // Rovan takes a line's last four bytes as its port name and the number
    // in that name's 4th and 5th bytes as the n of its exchange files.
    std::string name = TrimBlanks(station.size() > 4 ? station.substr(station.size() - 4) : station);
    int port = name.size() > 3 ? std::atoi(TrimBlanks(name.substr(3, 2)).c_str()) : 0;
    lines.push_back({name, port});
  }
  return lines;
}

std::optional<std::string> DorvikStationLine(const std::string& exchangeFolder) {
  auto lines = platform::ReadLines(exchangeFolder, "基站.txt");
  if (!lines || lines->empty() || lines->front().size() < 2) return std::nullopt;
  // Line 1: the station id, then the port name Dorvik labels the line with.
  return lines->front().substr(1, 4);
}

std::optional<RequestHead> ParseRequestHead(const std::string& line1) {
  if (line1.size() < 8 || line1[4] != ' ') return std::nullopt;
  std::string terminal = line1.substr(5, 3);
  for (char c : terminal) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return RequestHead{line1.substr(0, 4), terminal};
}

}  // namespace mqtt_gateway
