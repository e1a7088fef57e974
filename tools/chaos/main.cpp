// chaos: runs the real rovan and dorvik against simulated terminals and a
// host of its own, in random scenarios drawn from a seed, and checks after
// every session that nothing was lost, doubled, misrouted, crashed or hung.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include "tools/chaos/side.h"

namespace {

// Resolves `relative` against the folder of the running executable, read from /proc/self/exe, so
// the defaults work wherever the build tree sits. For example, with the runner at
// /b/tools/chaos/chaos, "../../rovan/hub/rovan" becomes /b/rovan/hub/rovan. If the link cannot be
// read, the error is swallowed, the parent path is empty and the result is relative to the working
// folder.
std::string Beside(const std::string& relative) {
  std::error_code error;
  auto here = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
  return (here / relative).lexically_normal().string();
}

// Empty pieces are dropped, so "1,,3," gives {"1", "3"} and an empty value gives no parts at all.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

void Usage() {
  std::cerr << R"(usage: chaos [--seed N | --seeds N,M,...] [--seconds S] [options]
  --seed N            the scenario's seed (default 1)
  --seeds N,M,...     several seeds, one after another, each for --seconds
  --seconds S         how long each seed runs (default 60); the last session
                      then drains and closes, which may take up to a minute more
  --classes A,B,...   scenario classes (default: all):
                      requests host link unplug close close-burst close-wait
                      disk messages msgserver msgserver-flood stream
                      slow-scrape same-text hold watchdog download adapter
                      mqtt;
                      "rovan:host" takes a class for one program only
  --programs P,...    rovan, dorvik or both (default)
  --rovan PATH        the rovan program (default: beside this build)
  --dorvik PATH       the dorvik program (default: beside this build)
  --gateway PATH      the MQTT gateway, for the class mqtt (default: beside
                      this build)
  --fault-lib PATH    the fault-injection library (default: beside this build;
                      "none" leaves disk faults out)
  --work DIR          keep the run's folders here (default: a new folder in /tmp,
                      removed after a clean run)
  --verbose           print every step as it is taken
Ends with one summary line; the exit code is 1 when an invariant was broken.
)";
}

}  // namespace

// Exit codes: 2 for bad options, missing tools or a side that threw; 1 when any invariant was
// broken; otherwise 0.
int main(int argc, char** argv) {
  std::vector<uint64_t> seeds;
  double seconds = 60;
  chaos::Classes classes(chaos::AllClasses().begin(), chaos::AllClasses().end());
  std::vector<std::string> programs = {"rovan", "dorvik"};
  std::string rovan = Beside("../../rovan/hub/rovan"), dorvik = Beside("../../dorvik/ui/dorvik");
  std::string faultLib = Beside("../fault-inject/libfaultinject.so");
  std::string gateway = Beside("../../mqtt-gateway/rovan-dorvik-mqtt");
  std::string work;
  bool verbose = false;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      // Consumes the next argument by advancing `i`, so the loop does not read the value again as
      // an option. A missing value throws, which the catch below turns into exit 2.
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
        return argv[++i];
      };
      // Each --seed or --seeds replaces the seeds given before it. A non-numeric value makes
      // stoull throw, which also ends in exit 2.
      if (arg == "--seed") seeds = {std::stoull(value())};
      else if (arg == "--seeds") {
        seeds.clear();
        for (const auto& s : Split(value())) seeds.push_back(std::stoull(s));
      } else if (arg == "--seconds") seconds = std::stod(value());
      else if (arg == "--classes") {
        classes.clear();
        for (const auto& c : Split(value())) {
          // "rovan:host" takes a class for one program only.
          std::string name = c.substr(c.find(':') + 1);
          // Only the part after the colon is checked against the known classes, and the prefix
          // itself is not checked. With no colon, find returns npos and npos + 1 wraps to 0, so
          // the whole entry is checked.
          if (std::find(chaos::AllClasses().begin(), chaos::AllClasses().end(), name) == chaos::AllClasses().end()) {
            throw std::invalid_argument("no such class: " + c);
          }
          // The entry is kept with its prefix; it is split per program when each side's options
          // are built.
          classes.insert(c);
        }
      } else if (arg == "--programs") programs = Split(value());
      else if (arg == "--rovan") rovan = value();
      else if (arg == "--dorvik") dorvik = value();
      else if (arg == "--fault-lib") faultLib = value();
      else if (arg == "--gateway") gateway = value();
      else if (arg == "--work") work = value();
      else if (arg == "--verbose") verbose = true;
      else {
        // Any unknown argument, "--help" included, prints the usage. Only "--help" exits with 0.
        Usage();
        return arg == "--help" ? 0 : 2;
      }
    }
  } catch (const std::exception& error) {
    std::cerr << "chaos: " << error.what() << "\n";
    return 2;
  }
  if (seeds.empty()) seeds = {1};
  bool disk = false;
  // A class given for one program only ("dorvik:disk") also counts as asking for disk faults.
  for (const auto& c : classes) disk = disk || c == "disk" || c.ends_with(":disk");
  // An empty path stands for "no fault library" from here on. It is cleared unless some class is
  // disk and the file exists.
  if (faultLib == "none" || !std::filesystem::exists(faultLib) || !disk) faultLib.clear();
  bool mqtt = false;
  for (const auto& c : classes) mqtt = mqtt || c == "mqtt" || c.ends_with(":mqtt");
  // Both mqtt checks run before any work folder is made, so a refusal here leaves nothing on disk.
  if (mqtt && access(gateway.c_str(), X_OK) != 0) {
    std::cerr << "chaos: the class mqtt needs the gateway, " << gateway << " (--gateway PATH)\n";
    return 2;
  }
  if (mqtt && access("/usr/sbin/mosquitto", X_OK) != 0) {
    std::cerr << "chaos: the class mqtt needs mosquitto (/usr/sbin/mosquitto; scripts/install-deps.sh installs it)\n";
    return 2;
  }
  // A folder named by the user is never removed. A generated one is removed only after a run with
  // no violations.
  bool keep = !work.empty();
  if (work.empty()) {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a string
    // literal.
    char folder[] = "/tmp/chaos-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
      std::cerr << "chaos: cannot make a work folder\n";
      return 2;
    }
    work = folder;
  }
  // The programs' message folder must be ours alone.
  std::string messages = work + "/msg";
  std::filesystem::create_directories(messages);
  chmod(messages.c_str(), 0700);
  setenv("HOSTMSG_DIR", messages.c_str(), 1);
  // Writes to a program or client that has gone away then fail with EPIPE instead of killing the
  // runner.
  signal(SIGPIPE, SIG_IGN);
  chaos::EndProgramsWithRunner();

  auto started = std::chrono::steady_clock::now();
  // Seconds since the runner started. It is the one clock handed to every side, so the events of
  // all seeds and programs share a time base.
  auto now = [started] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
  chaos::SideTotals all;
  for (uint64_t seed : seeds) {
    // Each seed gets a fresh history, shared by the sides of that seed only.
    chaos::History history;
    std::vector<std::unique_ptr<chaos::Side>> sides;
    for (const auto& name : programs) {
      chaos::SideOptions options;
      options.program = name == "rovan" ? chaos::Program::Rovan : chaos::Program::Dorvik;
      options.binary = name == "rovan" ? rovan : dorvik;
      // For example, seed 7 for rovan gives <work>/7/rovan.
      options.root = chaos::Cat(work, "/", seed, "/", name);
      // Unprefixed classes go to every program. "rovan:host" gives "host" to rovan alone.
      for (const auto& c : classes) {
        size_t colon = c.find(':');
        if (colon == std::string::npos) {
          options.classes.insert(c);
        } else if (c.substr(0, colon) == name) {
          options.classes.insert(c.substr(colon + 1));
        }
      }
      // The gateway's disk faults (class mqtt) use the same library.
      options.faultLibrary = options.classes.count("disk") || options.classes.count("mqtt") ? faultLib : std::string();
      options.gateway = gateway;
      options.seconds = seconds;
      // Each program draws from its own stream, so one's plan never shifts the other's.
      options.seed = chaos::Rng(seed).Fork(name == "rovan" ? 11 : 12).Next();
      options.runSeed = seed;
      options.verbose = verbose;
      sides.push_back(std::make_unique<chaos::Side>(options, history, now));
    }
    std::vector<std::thread> threads;
    std::string failure;
    for (auto& side : sides) {
      // A side that throws leaves its message in `failure`. The run is abandoned with exit 2 once
      // all threads are joined.
      threads.emplace_back([&side, &failure] {
        try {
          side->Run();
        } catch (const std::exception& error) {
          failure = chaos::Cat(side->Name(), ": ", error.what());
        }
      });
    }
    // All threads must be joined before `threads` goes out of scope; destroying a joinable
    // std::thread calls std::terminate.
    for (auto& thread : threads) thread.join();
    if (!failure.empty()) {
      std::cerr << "chaos: " << failure << "\n";
      // Returning here skips the removal below, so the work folder stays for inspection.
      return 2;
    }
    for (auto& side : sides) {
      const auto& t = side->Totals();
      std::cout << "chaos: seed " << seed << " " << side->Name() << ": sessions " << t.sessions << ", scenarios "
                << t.scenarios << ", requests " << t.requests << ", answers " << t.answers << ", faults " << t.faults
                << ", violations " << t.violations
                << (t.behindGateway > 0 ? chaos::Cat(" (sessions behind the MQTT gateway: ", t.behindGateway, ")") : std::string())
                << std::endl;
      // The count of sessions behind the gateway is printed per side but not added to the summary.
      all.sessions += t.sessions;
      all.scenarios += t.scenarios;
      all.requests += t.requests;
      all.answers += t.answers;
      all.faults += t.faults;
      all.violations += t.violations;
    }
  }
  // Violations also keep the folder, since its logs are the evidence.
  if (all.violations == 0 && !keep) std::filesystem::remove_all(work);
  std::string classList;
  for (const auto& c : classes) classList += (classList.empty() ? "" : ",") + c;
  std::cout << "chaos summary: seeds " << seeds.size() << ", " << static_cast<int>(now()) << " s, classes " << classList
            << ": scenarios " << all.scenarios << ", requests " << all.requests << ", answers " << all.answers
            << ", faults injected " << all.faults << ", violations " << all.violations << std::endl;
  // The exit code depends only on violations. Failed sides have already exited with 2 above.
  return all.violations == 0 ? 0 : 1;
}
