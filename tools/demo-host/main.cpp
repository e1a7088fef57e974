// demo-host: a demonstration point-of-sale back end. It prepares a restaurant
// folder, starts rovan with its own handle like a real host, answers every
// request file and ends rovan with WM_CLOSE when it ends itself.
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
#include <string>

#include "platform/cp936.h"
#include "platform/exchange_files.h"
#include "platform/host_messages.h"
#include "tools/demo-host/demo_restaurant.h"

extern char** environ;

using namespace tools;

namespace {

std::atomic<bool> g_stop{false};

void Say(const std::string& text) { std::cout << "demo-host: " << text << std::endl; }

std::string Readable(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "" : " | ") + platform::Cp936ToUtf8(line);
  return text;
}

std::string DefaultRovan() {
  std::error_code error;
  auto here = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
  return (here / "../../rovan/hub/rovan").lexically_normal().string();
}

void Usage() {
  std::cerr << R"(usage: demo-host --home DIR [options]
  --home DIR          restaurant folder (ROVAN_HOME of the started rovan); prepared unless --keep
  --keep              use the folder as it is
  --rovan PATH        the rovan program (default: beside this build)
  --message-after S   after S seconds send "200 001 <text>" as a short message to terminal 001
  --message TEXT      the text of that message (UTF-8)
  --seconds S         end after S seconds (default: until interrupted)
)";
}

}  // namespace

int main(int argc, char** argv) {
  std::string home, rovan = DefaultRovan(), message = "厨房:12号桌的菜已好";
  double seconds = 0, messageAfter = -1;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (arg == "--home") home = value();
    else if (arg == "--keep") keep = true;
    else if (arg == "--rovan") rovan = value();
    else if (arg == "--seconds") seconds = std::atof(value().c_str());
    else if (arg == "--message-after") messageAfter = std::atof(value().c_str());
    else if (arg == "--message") message = value();
    else {
      Usage();
      return arg == "--help" ? 0 : 2;
    }
  }
  if (home.empty()) {
    Usage();
    return 2;
  }
  std::signal(SIGINT, [](int) { g_stop = true; });
  std::signal(SIGTERM, [](int) { g_stop = true; });
  std::signal(SIGPIPE, SIG_IGN);

  if (!keep) PrepareRovanRestaurant(home);
  std::string txt = home + "/TXT";
  setenv("ROVAN_HOME", home.c_str(), 1);
  int64_t own = getpid();
  std::string error;
  auto socket = platform::HostMessageSocket::Bind(own, error);
  if (!socket) {
    std::cerr << "demo-host: " << error << std::endl;
    return 1;
  }
  Say("handle " + std::to_string(own) + ", message folder " + platform::HostMessageFolder());

  std::string handle = std::to_string(own);
  char* args[] = {rovan.data(), handle.data(), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, rovan.c_str(), nullptr, nullptr, args, environ) != 0) {
    std::cerr << "demo-host: cannot start " << rovan << std::endl;
    return 1;
  }
  Say("started rovan (" + rovan + "), pid " + std::to_string(child));

  int64_t rovanHandle = 0;
  auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
  bool rovanClosed = false;
  while (!g_stop && !rovanClosed && (seconds <= 0 || elapsed() < seconds)) {
    if (messageAfter >= 0 && elapsed() >= messageAfter && rovanHandle != 0) {
      messageAfter = -1;
      platform::WriteLines(txt, "DX.Txt", {"200 001 " + platform::Utf8ToCp936(message)});
      platform::PostHostMessage(rovanHandle, {0x500, 0, 0});
      Say("short message to terminal 001: " + message);
    }
    auto m = socket->Receive(100, [](const std::string&) { Say("dropped a malformed message"); });
    if (!m) {
      if (waitpid(child, nullptr, WNOHANG) == child) {
        Say("rovan ended on its own");
        child = 0;
        break;
      }
      continue;
    }
    if (m->message == platform::kWmClose) {
      Say("rovan posted WM_CLOSE back: it has ended");
      rovanClosed = true;
    } else if (m->message == 0x500 && m->wParam != 0 && m->wParam == m->lParam) {
      rovanHandle = m->wParam;
      Say("rovan announced handle " + std::to_string(rovanHandle));
    } else if (m->message == 0x500 && m->lParam >= 1 && m->lParam <= 8) {
      std::string n = std::to_string(m->lParam);
      auto request = platform::ReadLines(txt, "T" + n + ".Txt").value_or(std::vector<std::string>{});
      Say("request on port " + n + ": " + Readable(request));
      std::string code = request.empty() ? "" : request[0].substr(0, 4);
      if (code == "KJ  " || code == "DX  ") continue;  // no answer is awaited
      auto answer = AnswerRequest(request);
      platform::WriteLines(txt, "R" + n + ".Txt", answer);
      platform::PostHostMessage(rovanHandle, {0x500, 0, m->lParam});
      Say("answer  on port " + n + ": " + Readable(answer));
    } else if (m->message == 0x500 && m->lParam == 10) {
      auto request = platform::ReadLines(txt, "DL.Txt").value_or(std::vector<std::string>{});
      std::string verdict = AnswerWindowLogin(request);
      platform::WriteLines(txt, "DL.Txt", {verdict});
      platform::PostHostMessage(rovanHandle, {0x500, 0, 10});
      Say(std::string("window login ") + (verdict == "1" ? "accepted" : "refused"));
    } else if (m->message == 0x500 && m->lParam == 11) {
      platform::PostHostMessage(rovanHandle, {0x500, 0, 11});
      Say("download permitted");
    } else {
      Say("message " + platform::FormatHostMessage(*m));
    }
  }

  if (child != 0) {
    if (!rovanClosed) {
      Say("ending rovan with WM_CLOSE");
      platform::PostHostMessage(rovanHandle != 0 ? rovanHandle : child, {platform::kWmClose, 0, 0});
      if (auto m = socket->Receive(5000); m && m->message == platform::kWmClose) Say("rovan posted WM_CLOSE back");
    }
    int status = 0;
    for (int i = 0; i < 50 && waitpid(child, &status, WNOHANG) == 0; ++i) usleep(100000);
    if (waitpid(child, &status, WNOHANG) == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
  }
  Say("stopped");
  return 0;
}
