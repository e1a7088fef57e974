// terminal-sim: plays one first-generation base-station line and its
// terminals on a pseudo-terminal linked into COMPORT_DIR.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/cp936.h"
#include "tools/capture/replay.h"
#include "tools/common/cli_args.h"
#include "tools/common/frame_text.h"
#include "tools/common/usb_serial_adapter.h"
#include "tools/terminal-sim/sim_line.h"

namespace {

// Set by the SIGINT and SIGTERM handlers. It ends the main loop and is passed on to a replay.
std::atomic<bool> g_stop{false};

void Usage() {
  std::cerr <<
      R"(usage: terminal-sim --port Com1 --terminal N [options]
  --comport-dir DIR         folder for the line's link (default: $COMPORT_DIR)
  --terminal N              a terminal on this line (repeat for more)
  --request N:TYPE:TEXT     terminal N sends a request of TYPE with TEXT (UTF-8, sent as CP936)
  --request-hex N:TYPE:HEX  the same with the data in hexadecimal
  --packet-size BYTES       data bytes per request packet for the requests that follow (default 50)
  --screen N:3|4            terminal N asks for the previous (3) or next (4) screen on a later poll
  --silent N                terminal N never answers
  --drop N:K                terminal N drops its K-th reply
  --corrupt N:K             terminal N corrupts the checksum of its K-th reply
  --delay N:K:MS            terminal N sends its K-th reply MS milliseconds late
  --damage-test-echo N      terminal N echoes test frames damaged
  --ignore-download N       terminal N never answers the download notice
  --refuse-records N        terminal N answers every download record with "send again"
  --fail-record N:T:R:K     terminal N holds back its confirmation of record R of table T K times
  --unplug AT:S             at AT seconds pull the line out for S seconds (the pty goes,
                            then a new one appears under the same name)
  --adapter-latency MS      the terminals' bytes reach the program through a USB-serial
                            adapter that holds them until its latency timer of MS (1 to 255)
                            runs out or 62 are waiting (default: straight onto the pty)
  --seconds S               end after S seconds (default: run until interrupted)
  --replay FILE.pcapng      play this line's terminal side of a capture against the program
                            (with its recorded timing) and report where its answers differ;
                            exit code 0 as recorded, 1 differences, 2 could not run
  --replay-fast             with --replay: each reply as soon as the program has sent what preceded it
  --quiet                   print answers only, not every frame
  --verbose                 print polls and empty replies too
)";
}


uint8_t Number(const std::string& text) {
  // std::stoi throws on text with no leading number, which main reports and ends with exit code 2.
  // The accepted range 1 to 253 matches the terminals scanned in the display loop.
  int value = std::stoi(text);
  if (value < 1 || value > 253) throw std::invalid_argument("terminal number must be 1 to 253: " + text);
  return static_cast<uint8_t>(value);
}

std::string Readable(const std::string& cp936) {
  std::string text = platform::Cp936ToUtf8(cp936);
  for (char& c : text) {
    // CP936 decoded to UTF-8 has only bytes of 0x80 and above in multibyte characters, so this
    // masks control bytes alone.
    if (static_cast<unsigned char>(c) < 0x20) c = '.';
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string replayFile;
  bool replayKeepsTiming = true;
  std::string port, comportDir;
  if (const char* env = std::getenv("COMPORT_DIR")) comportDir = env;
  double seconds = 0, unplugAt = -1, unplugFor = 0;
  bool quiet = false;
  bool verbose = false;
  size_t packetSize = 50;
  int adapterLatencyMs = 0;
  // Options are kept as steps and applied later inside line.With, in command-line order, because
  // the simulator exists only once the line is made. Each step calls AddTerminal, so naming a
  // terminal in any option creates it.
  std::vector<std::function<void(tools::TerminalSimulator&)>> setup;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      // Consumes the next argument by advancing i, and throws if there is none.
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
        return argv[++i];
      };
      if (arg == "--port") {
        port = value();
      } else if (arg == "--comport-dir") {
        comportDir = value();
      } else if (arg == "--terminal") {
        uint8_t n = Number(value());
        setup.push_back([n](tools::TerminalSimulator& s) { s.AddTerminal(n); });
      } else if (arg == "--request" || arg == "--request-hex") {
        auto f = tools::SplitColonFields(value(), 3);
        uint8_t n = Number(f[0]);
        tools::ScriptedRequest request{static_cast<uint8_t>(std::stoi(f[1])),
                                       arg == "--request" ? platform::Utf8ToCp936(f[2]) : tools::ParseHex(f[2]), packetSize};
        setup.push_back([n, request](tools::TerminalSimulator& s) { s.AddTerminal(n).requests.push_back(request); });
      } else if (arg == "--packet-size") {
        packetSize = static_cast<size_t>(std::stoi(value()));
      } else if (arg == "--screen") {
        auto f = tools::SplitColonFields(value(), 2);
        uint8_t n = Number(f[0]);
        uint8_t command = static_cast<uint8_t>(std::stoi(f[1]));
        setup.push_back([n, command](tools::TerminalSimulator& s) {
          s.AddTerminal(n).requests.push_back({command, {}, 0, true});
        });
      } else if (arg == "--silent" || arg == "--damage-test-echo") {
        uint8_t n = Number(value());
        bool silent = arg == "--silent";
        setup.push_back([n, silent](tools::TerminalSimulator& s) {
          auto& t = s.AddTerminal(n);
          (silent ? t.silent : t.damageTestEcho) = true;
        });
      } else if (arg == "--ignore-download" || arg == "--refuse-records") {
        uint8_t n = Number(value());
        bool ignore = arg == "--ignore-download";
        setup.push_back([n, ignore](tools::TerminalSimulator& s) {
          auto& t = s.AddTerminal(n);
          (ignore ? t.ignoreDownloadNotice : t.refuseRecords) = true;
        });
      } else if (arg == "--fail-record") {
        auto f = tools::SplitColonFields(value(), 4);
        uint8_t n = Number(f[0]);
        std::pair<int, int> record{std::stoi(f[1]), std::stoi(f[2])};
        int times = std::stoi(f[3]);
        setup.push_back([n, record, times](tools::TerminalSimulator& s) { s.AddTerminal(n).failRecord[record] = times; });
      } else if (arg == "--drop" || arg == "--corrupt" || arg == "--delay") {
        auto f = tools::SplitColonFields(value(), arg == "--delay" ? 3 : 2);
        uint8_t n = Number(f[0]);
        // The number of the reply the fault hits, its kind, and a delay in milliseconds, which is
        // 0 unless the option is --delay.
        tools::FaultRule rule{std::stoi(f[1]),
                              arg == "--drop" ? tools::FaultKind::Drop
                              : arg == "--corrupt" ? tools::FaultKind::Corrupt
                                                   : tools::FaultKind::Delay,
                              arg == "--delay" ? std::stoi(f[2]) : 0};
        setup.push_back([n, rule](tools::TerminalSimulator& s) { s.AddTerminal(n).faults.push_back(rule); });
      } else if (arg == "--unplug") {
        auto f = tools::SplitColonFields(value(), 2);
        unplugAt = std::stod(f[0]);
        unplugFor = std::stod(f[1]);
      } else if (arg == "--adapter-latency") {
        // Latency errors also print the usage text, unlike other parse errors, which print only
        // the message.
        try {
          adapterLatencyMs = tools::ParseAdapterLatencyMs(value());
        } catch (const std::invalid_argument& error) {
          std::cerr << "terminal-sim: " << error.what() << "\n";
          Usage();
          return 2;
        }
      } else if (arg == "--seconds") {
        seconds = std::stod(value());
      } else if (arg == "--replay") {
        replayFile = value();
      } else if (arg == "--replay-fast") {
        replayKeepsTiming = false;
      } else if (arg == "--quiet") {
        quiet = true;
      } else if (arg == "--verbose") {
        verbose = true;
      } else {
        Usage();
        // --help is handled as an unknown option that exits with code 0.
        return arg == "--help" ? 0 : 2;
      }
    }
    if (port.empty() || comportDir.empty()) {
      Usage();
      return 2;
    }
    if (!replayFile.empty() && adapterLatencyMs > 0) {
      // A replay writes the capture's bytes itself, at their recorded times.
      std::cerr << "terminal-sim: --adapter-latency does not apply to --replay\n";
      Usage();
      return 2;
    }
  } catch (const std::exception& error) {
    std::cerr << "terminal-sim: " << error.what() << "\n";
    return 2;
  }

  // Capture-less lambdas convert to plain signal handlers, and they only set the atomic flag.
  std::signal(SIGINT, [](int) { g_stop = true; });
  std::signal(SIGTERM, [](int) { g_stop = true; });
  // A replay runs in place of the simulator and returns its own exit code.
  if (!replayFile.empty()) return tools::capture::RunReplayCommand(comportDir, port, replayFile, replayKeepsTiming, g_stop);
  try {
    tools::SimLine line(comportDir, port);
    line.SetAdapterLatency(adapterLatencyMs);
    // Serialises console output between the log callback, which runs on the line's reader thread,
    // and this loop.
    std::mutex out;
    line.With([&](tools::TerminalSimulator& sim) {
      for (auto& step : setup) step(sim);
      sim.quietPolls = !verbose;
      if (!quiet) {
        sim.log = [&out](const std::string& text) {
          std::lock_guard guard(out);
          std::cout << text << std::endl;
        };
      }
    });
    std::cout << "terminal-sim: line " << port << " on " << line.LinkPath() << " -> " << line.SlavePath();
    if (adapterLatencyMs > 0) std::cout << " (adapter latency " << adapterLatencyMs << " ms)";
    std::cout << std::endl;
    line.Start();
    auto started = std::chrono::steady_clock::now();
    std::map<uint8_t, size_t> shown;
    std::map<uint8_t, int> downloadsShown;
    while (!g_stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // Under the line's lock, so the reader thread cannot change the terminals while they are
      // read.
      line.With([&](tools::TerminalSimulator& sim) {
        for (uint8_t n = 1; n < 254; ++n) {
          auto* t = sim.Find(n);
          if (t == nullptr) continue;
          size_t& seen = shown[n];
          // At the closing command: every table as the terminal keeps it.
          for (int& done = downloadsShown[n]; done < t->downloadsEnded; ++done) {
            std::lock_guard guard(out);
            std::cout << "[" << port << "] T" << int(n) << " download ended" << std::endl;
            for (const auto& [table, received] : t->tables) {
              for (size_t i = 0; i < received.records.size(); ++i) {
                std::string record = received.records[i];
                // find_last_not_of returns npos for an all-space record, and npos + 1 wraps to 0,
                // so the whole record is erased.
                record.erase(record.find_last_not_of(' ') + 1);
                std::cout << "[" << port << "] T" << int(n) << " table " << table << " record " << i + 1 << "/"
                          << received.count << ": \"" << Readable(record) << "\"" << std::endl;
              }
            }
          }
          // seen indexes answerFrames, so each frame's text is printed once.
          for (; seen < t->answerFrames.size(); ++seen) {
            const std::string& f = t->answerFrames[seen];
            std::lock_guard guard(out);
            // Shows the bytes between the first 8 and the last 2 of the frame: a 12-byte frame
            // shows 2.
            std::cout << "[" << port << "] T" << int(n) << " screen text: \"" << Readable(f.substr(8, f.size() - 10))
                      << "\"" << std::endl;
          }
        }
      });
      double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      if (unplugAt >= 0 && elapsed >= unplugAt) {
        // Resetting unplugAt makes the unplug happen once.
        unplugAt = -1;
        std::cout << "[" << port << "] line pulled out for " << unplugFor << " s" << std::endl;
        line.Unplug(static_cast<int>(unplugFor * 1000));
      }
      // A seconds value of 0 runs until a signal arrives.
      if (seconds > 0 && elapsed > seconds) break;
    }
    line.Stop();
  } catch (const std::exception& error) {
    std::cerr << "terminal-sim: " << error.what() << "\n";
    // Runtime failures exit with 1, while argument errors exit with 2.
    return 1;
  }
  return 0;
}
