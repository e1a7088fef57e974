/*
 * Runs every start-up check in turn and gathers each problem instead of stopping at the first one.
 * It then hands the list and a one-line summary to ReportSetup, whose result is the exit code.
 */
#include "dorvik/service/setup_check.h"

#include "dorvik/ui/startup_files.h"
#include "platform/base_folder.h"
#include "platform/cp936.h"
#include "platform/service/setup_check.h"

namespace dorvik {

int RunSetupCheck(const std::string& baseFolder) {
  platform::service::SetupProblems problems;
  problems.CheckBaseFolder(baseFolder, "DORVIK_HOME");

  std::string exchange = platform::ExchangeFolder(baseFolder);
  StationFile station = ReadStationFile(exchange);
  std::string port;
  size_t terminals = 0;
  // Without a readable station file, neither the serial line nor the terminal file can be checked,
  // so the summary shows an empty port and 0 terminals.
  if (!station.check.ok) {
    problems.Add(exchange + "/基站.txt: " + station.check.message);
  } else {
    port = "COM" + std::to_string(station.portDigit);
    problems.CheckSerialLine(port);
    TerminalFile file = ReadTerminalFile(exchange, station.stationId);
    if (!file.check.ok) {
      problems.Add(exchange + "/点菜机.txt: " + file.check.message);
    } else if (file.numbers.empty()) {
      problems.Add(exchange + "/点菜机.txt: no terminal of station " + std::string(1, station.stationId));
    }
    for (const auto& line : file.skipped) {
      // Skipped lines are CP936 bytes, so they are turned into UTF-8 before they are reported.
      problems.Add(exchange + "/点菜机.txt: \"" + platform::Cp936ToUtf8(line) + "\" names no terminal 1 to 255");
    }
    terminals = file.numbers.size();
  }

  problems.CheckMessageFolder();
  problems.CheckAddressVariable("DORVIK_METRICS_ADDRESS");
  return platform::service::ReportSetup(
      "dorvik", problems, "set-up checked: " + port + ", " + std::to_string(terminals) + " terminals, base folder " + baseFolder);
}

}  // namespace dorvik
