// station-sim: plays a second-generation base station with its terminals on
// a pseudo-terminal linked into COMPORT_DIR.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "platform/cp936.h"
#include "tools/capture/replay.h"
#include "tools/common/cli_args.h"
#include "tools/common/frame_text.h"
#include "tools/common/usb_serial_adapter.h"
#include "tools/station-sim/station_sim_line.h"

namespace {

// Set by the SIGINT and SIGTERM handlers. It is checked by the run loop and passed on to the
// replay.
std::atomic<bool> g_stop{false};

void Usage() {
  std::cerr << R"(usage: station-sim --port Com1 --terminal N [options]
  --comport-dir DIR          folder for the line's link (default: $COMPORT_DIR)
  --station N                the station's number (lead byte C0 + N; default 1)
  --terminal N               a terminal of this station (repeat for more)
  --request N:CODE:FIELDS    terminal N sends a request (CODE of up to 4 characters,
                             FIELDS after its three-digit number, UTF-8 sent as CP936)
  --request-hex N:CODE:HEX   the same with the fields in hexadecimal
  --packet-size BYTES        content bytes per packet for the requests that follow (default 54)
  --time-query-after S       send an SJCX time query after S seconds
  --station-lost-after S     send RRRR after S seconds
  --damage-test-echo N       terminal N echoes link tests damaged
  --download-answer N:wc|sb|cc:HEX|silent|missing:R,R...
                             terminal N's answer to a download roll call; with missing,
                             it does not hear those records, asks for them (XZCC) and
                             reports the end (XZWC) once they came
  --unplug AT:S              at AT seconds pull the line out for S seconds (the pty goes,
                             then a new one appears under the same name)
  --adapter-latency MS       the station's bytes reach dorvik through a USB-serial adapter
                             that holds them until its latency timer of MS (1 to 255) runs
                             out or 62 are waiting (default: straight onto the pty)
  --seconds S                end after S seconds (default: run until interrupted)
  --replay FILE.pcapng       play the station side of a capture against dorvik (with its recorded
                             timing) and report where dorvik's frames differ; exit code 0 as
                             recorded, 1 differences, 2 could not run
  --replay-fast              with --replay: each reply as soon as dorvik has sent what preceded it
  --verbose                  print polls too
)";
}


// Pads a request code with spaces to four characters, or cuts it to four, so "AB" becomes "AB  ".
std::string Code4(std::string code) {
  code.resize(4, ' ');
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::string replayFile;
  bool replayKeepsTiming = true;
  std::string port, comportDir;
  if (const char* env = std::getenv("COMPORT_DIR")) comportDir = env;
  double seconds = 0, timeQueryAfter = -1, stationLostAfter = -1, unplugAt = -1, unplugFor = 0;
  size_t packetSize = 54;
  bool verbose = false;
  int stationNumber = 1;
  int adapterLatencyMs = 0;
  // Terminal options are kept as steps and run against the simulator only once the line exists,
  // inside line.With, in command-line order.
  std::vector<std::function<void(tools::StationSimulator&)>> setup;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      // The value lambda throws when an option is the last argument. That throw, like a failed
      // stoi or stod, is caught below and ends the program with exit code 2.
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
        return argv[++i];
      };
      if (arg == "--port") port = value();
      else if (arg == "--comport-dir") comportDir = value();
      else if (arg == "--station") stationNumber = std::stoi(value());
      else if (arg == "--terminal") {
        int n = std::stoi(value());
        setup.push_back([n](tools::StationSimulator& s) { s.AddTerminal(n); });
      } else if (arg == "--request" || arg == "--request-hex") {
        auto f = tools::SplitColonFields(value(), 3);
        int n = std::stoi(f[0]);
        // packetSize is captured as it stands at this option, so a --packet-size affects only the
        // requests after it. With "--request 1:A:x --packet-size 20 --request 1:B:y", the first
        // request uses 54 and the second uses 20.
        tools::StationRequest request{Code4(f[1]), arg == "--request" ? platform::Utf8ToCp936(f[2]) : tools::ParseHex(f[2]),
                                      packetSize};
        setup.push_back([n, request](tools::StationSimulator& s) { s.AddTerminal(n).requests.push_back(request); });
      } else if (arg == "--packet-size") packetSize = static_cast<size_t>(std::stoi(value()));
      else if (arg == "--time-query-after") timeQueryAfter = std::stod(value());
      else if (arg == "--station-lost-after") stationLostAfter = std::stod(value());
      else if (arg == "--damage-test-echo") {
        int n = std::stoi(value());
        setup.push_back([n](tools::StationSimulator& s) { s.AddTerminal(n).damageTestEcho = true; });
      } else if (arg == "--download-answer") {
        auto f = tools::SplitColonFields(value(), 2);
        int n = std::stoi(f[0]);
        std::string how = f[1];
        // An unrecognised answer still adds the terminal but leaves its rollCallAnswer as it was.
        // These strings are only examined when the step runs, so a bad record list throws inside
        // the second try and gives exit code 1, not 2.
        setup.push_back([n, how](tools::StationSimulator& s) {
          auto& t = s.AddTerminal(n);
          if (how == "wc") t.rollCallAnswer = tools::DownloadAnswer::Finished;
          else if (how == "sb") t.rollCallAnswer = tools::DownloadAnswer::Failed;
          else if (how == "silent") t.rollCallAnswer = tools::DownloadAnswer::Silent;
          else if (how.rfind("cc:", 0) == 0) {
            t.rollCallAnswer = tools::DownloadAnswer::Resend;
            t.resendEntries = tools::ParseHex(how.substr(3));
          } else if (how.rfind("missing:", 0) == 0) {
            // Records it does not hear, named in XZCC until they came again.
            t.rollCallAnswer = tools::DownloadAnswer::Resend;
            std::string list = how.substr(8);
            // Splits "2,5,7" into 2, 5 and 7. An empty list adds nothing, and a trailing comma
            // ends the loop. An empty item such as the one in "5,,6" makes stoi throw.
            for (size_t at = 0; at < list.size();) {
              size_t comma = list.find(',', at);
              if (comma == std::string::npos) comma = list.size();
              t.missing.insert(std::stoi(list.substr(at, comma - at)));
              at = comma + 1;
            }
          }
        });
      } else if (arg == "--adapter-latency") {
        // Unlike the other argument errors, a bad latency also prints the usage text.
        try {
          adapterLatencyMs = tools::ParseAdapterLatencyMs(value());
        } catch (const std::invalid_argument& error) {
          std::cerr << "station-sim: " << error.what() << "\n";
          Usage();
          return 2;
        }
      } else if (arg == "--seconds") seconds = std::stod(value());
      else if (arg == "--replay") replayFile = value();
      else if (arg == "--replay-fast") replayKeepsTiming = false;
      else if (arg == "--unplug") {
        auto f = tools::SplitColonFields(value(), 2);
        unplugAt = std::stod(f[0]);
        unplugFor = std::stod(f[1]);
      }
      else if (arg == "--verbose") verbose = true;
      else {
        // Any unknown option shows the usage text. Only --help leaves with exit code 0.
        Usage();
        return arg == "--help" ? 0 : 2;
      }
    }
    // The folder comes from COMPORT_DIR unless --comport-dir is given, because the option is read
    // after the environment.
    if (port.empty() || comportDir.empty()) {
      Usage();
      return 2;
    }
    if (!replayFile.empty() && adapterLatencyMs > 0) {
      // A replay writes the capture's bytes itself, at their recorded times.
      std::cerr << "station-sim: --adapter-latency does not apply to --replay\n";
      Usage();
      return 2;
    }
  } catch (const std::exception& error) {
    std::cerr << "station-sim: " << error.what() << "\n";
    return 2;
  }
  std::signal(SIGINT, [](int) { g_stop = true; });
  std::signal(SIGTERM, [](int) { g_stop = true; });
  // A replay returns its own exit code. The terminal steps, --seconds and the unsolicited frames
  // are never used on this path.
  if (!replayFile.empty()) return tools::capture::RunReplayCommand(comportDir, port, replayFile, replayKeepsTiming, g_stop);

  try {
    tools::StationSimLine line(comportDir, port, tools::StationSimulator(stationNumber));
    line.SetAdapterLatency(adapterLatencyMs);
    // The setup steps run here, and the output options are applied after them, so quietPolls and
    // log are set last.
    line.With([&](tools::StationSimulator& station) {
      for (auto& step : setup) step(station);
      station.quietPolls = !verbose;
      station.log = [](const std::string& text) { std::cout << text << std::endl; };
    });
    std::cout << "station-sim: station " << stationNumber << " on " << line.LinkPath() << " -> " << line.SlavePath();
    if (adapterLatencyMs > 0) std::cout << " (adapter latency " << adapterLatencyMs << " ms)";
    std::cout << std::endl;
    line.Start();
    auto started = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    // Each unsolicited frame fires once, on the first loop pass at or after its time. Setting
    // after to -1 marks it as sent, and -1 is also the default for "never". The frame is built
    // inside With, but printing and Send happen outside it.
    auto unsolicited = [&](double& after, const char* what, std::string (tools::StationSimulator::*frame)() const) {
      if (after < 0 || elapsed() < after) return;
      after = -1;
      std::string bytes;
      line.With([&](tools::StationSimulator& station) { bytes = (station.*frame)(); });
      std::cout << "[station] -> " << tools::HexBytes(bytes) << "  (" << what << ")" << std::endl;
      line.Send(bytes);
    };
    // Holds the last finished value printed for each terminal. Because operator[] starts a missing
    // entry at 0, a terminal whose finished is still 0 prints nothing, and each later change
    // prints its records once.
    std::map<int, int> shownDownloads;
    // A terminal that reports the end of its download prints what it kept.
    auto showTables = [&] {
      line.With([&](tools::StationSimulator& station) {
        // Looks up terminal numbers 1 to 255, skipping those the station does not have.
        for (int n = 1; n < 256; ++n) {
          tools::StationTerminal* t = station.Find(n);
          if (t == nullptr || shownDownloads[n] == t->finished) continue;
          shownDownloads[n] = t->finished;
          std::cout << "[station] T" << n << " download finished, " << t->records.size() << " records" << std::endl;
          for (const auto& [number, record] : t->records) {
            std::cout << "[station] T" << n << " record " << number << " " << record.tag << " " << record.index << "/"
                      << record.count << ": \"" << platform::Cp936ToUtf8(record.data) << "\"" << std::endl;
          }
        }
      });
    };
    // Times are checked every 50 ms, so a fire time is met up to about 50 ms late. If seconds is 0
    // or less, the loop runs until a signal arrives.
    while (!g_stop && (seconds <= 0 || elapsed() < seconds)) {
      showTables();
      unsolicited(timeQueryAfter, "SJCX time query", &tools::StationSimulator::TimeQuery);
      unsolicited(stationLostAfter, "RRRR station lost", &tools::StationSimulator::StationLost);
      if (unplugAt >= 0 && elapsed() >= unplugAt) {
        unplugAt = -1;
        std::cout << "[station] line pulled out for " << unplugFor << " s" << std::endl;
        // The pull-out happens only once. Its length is passed in whole milliseconds, so 1.5 s
        // becomes 1500.
        line.Unplug(static_cast<int>(unplugFor * 1000));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    line.Stop();
  } catch (const std::exception& error) {
    // Failures while setting up or running the line give exit code 1, kept apart from the code 2
    // used for argument errors.
    std::cerr << "station-sim: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
