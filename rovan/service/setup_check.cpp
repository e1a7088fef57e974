/*
 * Checks the installation without starting the link. Problems from every check go into one
 * SetupProblems: the base folder, the register loaded into a PortPool, each line's terminals and
 * serial port, the settings file, the message folder and the metrics address. ReportSetup then
 * turns them into the exit code. The register is loaded through a CollectingUi, so its logged
 * assertions become problems too.
 */
#include "rovan/service/setup_check.h"

#include "platform/base_folder.h"
#include "platform/clock.h"
#include "platform/service/setup_check.h"
#include "rovan/hub/app_errors.h"
#include "rovan/hub/settings_file.h"
#include "rovan/link/link_ui.h"
#include "rovan/link/port_pool.h"

namespace rovan {

namespace {
// What the register load would log is a problem of the set-up.
class CollectingUi final : public SilentLinkUi {
 public:
  explicit CollectingUi(platform::service::SetupProblems& problems) : problems_(problems) {}
  // Each assertion the register load reports becomes one problem; the file and line arguments are
  // dropped.
  void AssertLog(const std::string& message, const std::string&, int) override { problems_.Add("register: " + message); }

 private:
  platform::service::SetupProblems& problems_;
};
}  // namespace

int RunSetupCheck(const std::string& baseFolder) {
  platform::service::SetupProblems problems;
  problems.CheckBaseFolder(baseFolder, "ROVAN_HOME");

  std::string exchange = platform::ExchangeFolder(baseFolder);
  CollectingUi ui(problems);
  PortPool pool(platform::SystemClock(), ui);
  size_t terminals = 0;
  if (!pool.LoadRegister(exchange)) {
    problems.Add("register: " + exchange + "/基站.Txt or 点菜机.Txt is missing or cannot be read");
  } else if (pool.ports.empty()) {
    problems.Add("register: " + exchange + "/基站.Txt names no line");
  }
  for (const auto& port : pool.ports) {
    if (port.Terminals.empty()) problems.Add("register: line " + port.PortName + " has no terminal in 点菜机.Txt");
    terminals += port.Terminals.size();
    problems.CheckSerialLine(port.PortName);
  }

  try {
    // Only whether the load throws matters; the settings it returns are not used.
    LoadSettings(baseFolder + "/rovan.dat");
  } catch (const FileOpenError& error) {
    problems.Add("settings " + baseFolder + "/rovan.dat: cannot be opened: " + error.what());
  } catch (const std::exception& error) {
    // Any other exception from the load is reported as the reply wait not being a number.
    problems.Add("settings " + baseFolder + "/rovan.dat: the reply wait is no number: " + error.what());
  }

  problems.CheckMessageFolder();
  problems.CheckAddressVariable("ROVAN_METRICS_ADDRESS");

  std::string lines;
  // Line names are joined by single blanks for the summary, e.g. "Com1 Com2".
  for (const auto& port : pool.ports) lines += (lines.empty() ? "" : " ") + port.PortName;
  return platform::service::ReportSetup(
      "rovan", problems, "set-up checked: " + lines + ", " + std::to_string(terminals) + " terminals, base folder " + baseFolder);
}

}  // namespace rovan
