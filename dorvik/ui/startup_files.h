#pragma once
// The two files Dorvik reads at start-up: TXT/基站.txt (station id and
// port) and TXT/点菜机.txt (the station's terminals).
#include <string>
#include <vector>

namespace dorvik {

struct StartupCheck {
  bool ok = false;
  std::string message;  // the operator's text when not ok (UTF-8)
  bool boxWithCaption = false;  // shown as a box captioned "提示"
};

struct StationFile {
  StartupCheck check;
  char stationId = 0;
  std::string portName;  // from the first line, e.g. "COM3"
  int portDigit = 0;     // the last character of the last line read
};

// Reads at most two lines. Missing: "基站.txt文件不存在！"; empty or a port
// digit that is not decimal: "请先配置基站信息！".
StationFile ReadStationFile(const std::string& exchangeFolder);

struct TerminalFile {
  StartupCheck check;
  std::vector<std::string> numbers;  // three digits each, in file order
  std::vector<std::string> skipped;  // lines of the station that name no terminal 1..255
};

// Missing: "点菜机.txt文件不存在！"; empty: "请先为软件添加点菜机号！".
TerminalFile ReadTerminalFile(const std::string& exchangeFolder, char stationId);

}  // namespace dorvik
