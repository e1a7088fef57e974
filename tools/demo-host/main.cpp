// demo-host: a demonstration point-of-sale back end. It prepares a restaurant
// folder for each program it serves, starts rovan and dorvik with a handle of
// its own like a real host, answers every request file, relays a short
// message, and ends both programs when it ends itself.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/cp936.h"
#include "platform/exchange_files.h"
#include "platform/host_messages.h"
#include "tools/demo-host/demo_restaurant.h"

// posix_spawn is passed this environment, so the home variable set just before each spawn reaches
// that program.
extern char** environ;

namespace {

// Set by the SIGINT and SIGTERM handlers; the main loop ends on its next pass.
std::atomic<bool> g_stop{false};

void Say(const std::string& who, const std::string& text) { std::cout << "demo-host[" << who << "]: " << text << std::endl; }

// Joins a file's lines with " | " after converting each one from CP936, so a request fits on one
// log line.
std::string Readable(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "" : " | ") + platform::Cp936ToUtf8(line);
  return text;
}

// Resolves a path relative to the folder of the running executable, so the default program paths
// follow the build tree wherever it lies.
std::string Beside(const char* relative) {
  std::error_code error;
  auto here = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
  return (here / relative).lexically_normal().string();
}

// One program this host serves: its own mailbox, its process and its folder.
struct Served {
  std::string name;
  std::string program;
  std::string home;
  std::string homeVariable;
  std::unique_ptr<platform::HostMessageSocket> socket;
  pid_t pid = 0;
  int64_t handle = 0;  // the program's own handle, once announced
  // Set when the program posts WM_CLOSE back or is seen to have exited; the main loop ends once
  // every served program has it set.
  bool closed = false;

  bool Start(int64_t hostHandle) {
    std::string error;
    // Tries up to 100 consecutive handles from hostHandle until one binds; if none does, the last
    // failure's text is what gets logged.
    for (int64_t candidate = hostHandle; !socket && candidate < hostHandle + 100; ++candidate) {
      socket = platform::HostMessageSocket::Bind(candidate, error);
    }
    if (!socket) {
      Say(name, error);
      return false;
    }
    // The variable goes into this process's own environment, which the spawn below hands to the
    // child.
    setenv(homeVariable.c_str(), home.c_str(), 1);
    std::string argument = std::to_string(socket->Handle());
    // The child's only argument is the handle this host's socket bound.
    char* args[] = {program.data(), argument.data(), nullptr};
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, args, environ) != 0) {
      Say(name, "cannot start " + program);
      return false;
    }
    Say(name, "started " + program + " (pid " + std::to_string(pid) + ") with host handle " + argument);
    return true;
  }
  std::string Txt() const { return home + "/TXT"; }
  bool Post(int64_t message, int64_t wParam, int64_t lParam) {
    // Until the program has announced its own handle, messages are addressed to its pid.
    return platform::PostHostMessage(handle != 0 ? handle : pid, {message, wParam, lParam});
  }
};

void AnswerFile(Served& served, const std::string& request, const std::string& answer, int64_t notice) {
  // A missing request file reads as no lines. That gives an empty answer, which is still written
  // and announced.
  auto lines = platform::ReadLines(served.Txt(), request).value_or(std::vector<std::string>{});
  Say(served.name, "request: " + Readable(lines));
  std::string code = lines.empty() ? "" : lines[0].substr(0, 4);
  // These two codes get neither an answer file nor a notice.
  if (code == "KJ  " || code == "DX  ") return;  // no answer is awaited
  auto reply = tools::AnswerRequest(lines, served.name == "rovan" ? tools::RequestLayout::Rovan : tools::RequestLayout::Dorvik);
  platform::WriteLines(served.Txt(), answer, reply);
  // The notice carries the request's number in lParam, just as the message that asked for it did.
  served.Post(0x500, 0, notice);
  Say(served.name, "answer:  " + Readable(reply));
}

// The order of the checks matters. A rovan message with equal nonzero wParam and lParam, such as 3
// and 3, is taken as a handle announcement before the terminal range 1 to 8 is tried. Dorvik's
// announcement needs wParam 0 and lParam above 12, so its 1, 10 and 11 fall through to their own
// branches.
void Handle(Served& served, const platform::HostMessage& m) {
  bool rovan = served.name == "rovan";
  if (m.message == platform::kWmClose) {
    Say(served.name, "posted WM_CLOSE back: it has ended");
    served.closed = true;
  } else if (m.message != 0x500) {
    Say(served.name, "message " + platform::FormatHostMessage(m));
  } else if (rovan && m.wParam != 0 && m.wParam == m.lParam) {
    served.handle = m.wParam;
    Say(served.name, "announced handle " + std::to_string(served.handle));
  } else if (!rovan && m.wParam == 0 && m.lParam > 12) {
    served.handle = m.lParam;
    Say(served.name, "announced handle " + std::to_string(served.handle));
  } else if (rovan && m.lParam >= 1 && m.lParam <= 8) {
    std::string n = std::to_string(m.lParam);
    AnswerFile(served, "T" + n + ".Txt", "R" + n + ".Txt", m.lParam);
  } else if (!rovan && m.lParam == 1) {
    // Dorvik uses only the first pair of request and answer files.
    AnswerFile(served, "T1.txt", "R1.txt", 1);
  } else if (m.lParam == 10) {
    // The verdict overwrites the login file itself, and lParam 10 is posted back once the verdict
    // is there.
    auto request = platform::ReadLines(served.Txt(), rovan ? "DL.Txt" : "DL.txt").value_or(std::vector<std::string>{});
    std::string verdict = tools::AnswerWindowLogin(request);
    platform::WriteLines(served.Txt(), rovan ? "DL.Txt" : "DL.txt", {verdict});
    served.Post(0x500, 0, 10);
    Say(served.name, std::string("window login ") + (verdict == "1" ? "accepted" : "refused"));
  } else if (m.lParam == 11) {
    served.Post(0x500, 0, 11);
    Say(served.name, "download permitted");
  } else {
    Say(served.name, "message " + platform::FormatHostMessage(m));
  }
}

void Usage() {
  std::cerr << R"(usage: demo-host [--rovan-home DIR] [--dorvik-home DIR] [options]
  --rovan-home DIR    serve rovan with this restaurant folder (ROVAN_HOME)
  --dorvik-home DIR   serve dorvik with this restaurant folder (DORVIK_HOME)
  --keep              use the folders as they are instead of preparing them
  --prepare-only      prepare the folders and end, starting nothing (for another host)
  --rovan PATH        the rovan program (default: beside this build)
  --dorvik PATH       the dorvik program (default: beside this build)
  --message-after S   after S seconds send a short message to terminal 001 (rovan) and 007 (dorvik)
  --message TEXT      the text of that message (UTF-8)
  --show-windows-after S   after S seconds show both programs' windows (host message 12)
  --show-download-after S  after S seconds ask both programs to show their download page (host message 12)
  --seconds S         end after S seconds (default: until interrupted)
)";
}

}  // namespace

int main(int argc, char** argv) {
  // Aggregate order is name, program, home, home variable, socket; an empty home means that
  // program is not served.
  Served rovan{"rovan", Beside("../../rovan/hub/rovan"), "", "ROVAN_HOME", nullptr};
  Served dorvik{"dorvik", Beside("../../dorvik/ui/dorvik"), "", "DORVIK_HOME", nullptr};
  std::string message = "厨房:12号桌的菜已好";
  double seconds = 0, messageAfter = -1, showDownloadAfter = -1, showWindowsAfter = -1;
  bool keep = false, prepareOnly = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument as the option's value, or an empty string when none is left; atof of
    // text that is not a number gives 0.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (arg == "--rovan-home" || arg == "--home") rovan.home = value();
    else if (arg == "--dorvik-home") dorvik.home = value();
    else if (arg == "--keep") keep = true;
    else if (arg == "--prepare-only") prepareOnly = true;
    else if (arg == "--rovan") rovan.program = value();
    else if (arg == "--dorvik") dorvik.program = value();
    else if (arg == "--seconds") seconds = std::atof(value().c_str());
    else if (arg == "--message-after") messageAfter = std::atof(value().c_str());
    else if (arg == "--message") message = value();
    else if (arg == "--show-download-after") showDownloadAfter = std::atof(value().c_str());
    else if (arg == "--show-windows-after") showWindowsAfter = std::atof(value().c_str());
    else {
      Usage();
      return arg == "--help" ? 0 : 2;
    }
  }
  std::vector<Served*> served;
  if (!rovan.home.empty()) served.push_back(&rovan);
  if (!dorvik.home.empty()) served.push_back(&dorvik);
  if (served.empty()) {
    Usage();
    return 2;
  }
  // The handlers only set the flag, so shutdown always runs through the main loop's normal path.
  std::signal(SIGINT, [](int) { g_stop = true; });
  std::signal(SIGTERM, [](int) { g_stop = true; });
  // With SIGPIPE ignored, writing to a peer that has gone fails with an error instead of ending
  // the host.
  std::signal(SIGPIPE, SIG_IGN);

  if (!keep && !rovan.home.empty()) tools::PrepareRovanRestaurant(rovan.home);
  if (!keep && !dorvik.home.empty()) tools::PrepareDorvikRestaurant(dorvik.home);
  if (prepareOnly) {
    for (Served* s : served) Say(s->name, "restaurant folder " + s->home + " prepared");
    return 0;
  }
  Say("host", "message folder " + platform::HostMessageFolder());
  // Handles begin at the host's pid. The next program's search starts a million above the handle
  // just bound, so the two 100-handle ranges cannot overlap.
  int64_t nextHandle = getpid();
  for (Served* s : served) {
    if (!s->Start(nextHandle)) return 1;
    nextHandle = s->socket->Handle() + 1000000;
  }

  auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
  auto allClosed = [&] {
    for (Served* s : served) {
      if (!s->closed) return false;
    }
    return true;
  };
  // Ends on a signal, when every served program has closed, or after --seconds; a value of 0 or
  // less means no limit.
  while (!g_stop && !allClosed() && (seconds <= 0 || elapsed() < seconds)) {
    if (showWindowsAfter >= 0 && elapsed() >= showWindowsAfter) {
      // Each timed action fires once, because its time is set to -1 as soon as it runs.
      showWindowsAfter = -1;
      for (Served* s : served) {
        s->Post(0x500, 0, 12);
        Say(s->name, "asked to show its window (host message 12)");
      }
    }
    if (showDownloadAfter >= 0 && elapsed() >= showDownloadAfter) {
      showDownloadAfter = -1;
      for (Served* s : served) {
        s->Post(0x500, 0, 12);
        Say(s->name, "asked to show the download page (host message 12)");
      }
    }
    if (messageAfter >= 0 && elapsed() >= messageAfter) {
      messageAfter = -1;
      std::string text = platform::Utf8ToCp936(message);
      // Rovan gets DX.Txt with a short message for terminal 001, and dorvik gets DX.txt with one
      // from 008 to 007; each is announced with lParam 0.
      if (!rovan.home.empty()) {
        platform::WriteLines(rovan.Txt(), "DX.Txt", {"200 001 " + text});
        rovan.Post(0x500, 0, 0);
        Say("rovan", "short message to terminal 001: " + message);
      }
      if (!dorvik.home.empty()) {
        platform::WriteLines(dorvik.Txt(), "DX.txt", {"008 007 " + text});
        dorvik.Post(0x500, 0, 0);
        Say("dorvik", "short message from 008 to terminal 007: " + message);
      }
    }
    std::vector<pollfd> fds;
    for (Served* s : served) fds.push_back({s->socket->Fd(), POLLIN, 0});
    // Waits at most 100 ms, so the timed actions and the exit checks run at least that often.
    poll(fds.data(), fds.size(), 100);
    for (Served* s : served) {
      for (const auto& m : s->socket->ReceiveAll([s](const std::string&) { Say(s->name, "dropped a malformed message"); })) {
        Handle(*s, m);
      }
      // WNOHANG reaps a program that ended by itself without blocking; setting pid to 0 then keeps
      // the shutdown from waiting on it.
      if (s->pid != 0 && !s->closed && waitpid(s->pid, nullptr, WNOHANG) == s->pid) {
        Say(s->name, "ended on its own");
        s->pid = 0;
        s->closed = true;
      }
    }
  }

  for (Served* s : served) {
    if (s->pid == 0) continue;
    // A program that already posted WM_CLOSE is not asked again, but it is still waited for.
    if (!s->closed) {
      Say(s->name, "ending it with WM_CLOSE");
      s->Post(platform::kWmClose, 0, 0);
    }
    int status = 0;
    // Waits up to 50 × 100 ms = 5 s, still handling the program's messages, before killing it.
    for (int i = 0; i < 50 && waitpid(s->pid, &status, WNOHANG) == 0; ++i) {
      for (const auto& m : s->socket->ReceiveAll({})) Handle(*s, m);
      usleep(100000);
    }
    if (waitpid(s->pid, &status, WNOHANG) == 0) {
      // SIGKILL is followed by a blocking wait so the child is reaped.
      kill(s->pid, SIGKILL);
      waitpid(s->pid, &status, 0);
    }
  }
  Say("host", "stopped");
  return 0;
}
