/*
 * Reads the station file and the terminal file from the exchange folder into plain structs, each
 * with a check that carries the operator's message. A missing file leaves ok false with no
 * caption; faults in the content set the captioned box.
 */
#include "dorvik/ui/startup_files.h"

#include <cctype>
#include <cstdlib>

#include "platform/exchange_files.h"

namespace dorvik {

StationFile ReadStationFile(const std::string& folder) {
  StationFile file;
  auto lines = platform::ReadLines(folder, "基站.txt");
  if (!lines) {
    file.check.message = "基站.txt文件不存在！";
    return file;
  }
  file.check.message = "请先配置基站信息！";
  file.check.boxWithCaption = true;
  if (lines->empty()) return file;
  if (lines->size() > 2) lines->resize(2);  // only two lines have a meaning
  const std::string& first = lines->front();
  const std::string& last = lines->back();
  // With a single line, first and last are the same line: "1COM3" gives station '1', port "COM3"
  // and port digit 3.
  if (first.empty() || last.size() < 5 || !std::isdigit(static_cast<unsigned char>(last[4]))) return file;
  file.stationId = first[0];
  file.portName = first.substr(1, 4);
  file.portDigit = last[4] - '0';
  file.check = {true, "", false};
  return file;
}

TerminalFile ReadTerminalFile(const std::string& folder, char stationId) {
  TerminalFile file;
  auto lines = platform::ReadLines(folder, "点菜机.txt");
  if (!lines) {
    file.check.message = "点菜机.txt文件不存在！";
    return file;
  }
  if (lines->empty()) {
    file.check = {false, "请先为软件添加点菜机号！", true};
    return file;
  }
  // ok holds even when no line names this station.
  file.check.ok = true;
  for (const auto& line : *lines) {
    // Short lines and lines of other stations are dropped silently. Only this station's lines with
    // a bad number go to skipped: "2561" (256) for station '1' is one.
    if (line.size() < 4 || line[3] != stationId) continue;
    std::string number = line.substr(0, 3);
    bool decimal = std::isdigit(static_cast<unsigned char>(number[0])) && std::isdigit(static_cast<unsigned char>(number[1])) &&
                   std::isdigit(static_cast<unsigned char>(number[2]));
    int value = decimal ? std::atoi(number.c_str()) : 0;
    if (value < 1 || value > 255) {
      file.skipped.push_back(line);
      continue;
    }
    file.numbers.push_back(number);
  }
  return file;
}

}  // namespace dorvik
