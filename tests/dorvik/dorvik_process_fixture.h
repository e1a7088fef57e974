#pragma once
// dorvik as a real process, headless, with a test host on the message socket
// and the station simulator on a pty: what the process tests share.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/cp936.h"
#include "platform/exchange_files.h"
#include "platform/host_messages.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"
#include "tools/station-sim/station_sim_line.h"

namespace dorvik {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A request as the station passes it on: terminal byte, three digits, fields.
inline std::string RequestFrames(tools::StationSimulator& sim, int terminal, const std::string& code,
                                 const std::string& fields) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%03d", terminal);
  return sim.Frames(code, std::string(1, static_cast<char>(terminal)) + digits + fields);
}

// What the terminal got from dorvik, without the ends of replies and time
// replies: the messages it was shown.
inline std::vector<std::string> Shown(tools::StationTerminal& terminal) {
  std::vector<std::string> shown;
  for (const auto& [code, content] : terminal.received) {
    if (code != "FHJS" && code != "SJCX") shown.push_back(content);
  }
  return shown;
}

inline int Count(const std::vector<std::pair<std::string, std::string>>& received, const std::string& code) {
  int n = 0;
  for (const auto& [each, content] : received) n += each == code ? 1 : 0;
  return n;
}

// A sanitizer's or the runtime's complaint in a program's output.
inline bool SanitizerReport(const std::string& output) {
  for (const char* mark : {"Sanitizer", "runtime error:", "SUMMARY:", "terminate called"}) {
    if (output.find(mark) != std::string::npos) return true;
  }
  return false;
}

class DorvikProcess : public ::testing::Test {
 public:
  DorvikProcess() {
    std::filesystem::create_directories(Txt());
    std::filesystem::create_directories(root.Path() + "/lines");
    setenv("DORVIK_HOME", (root.Path() + "/home").c_str(), 1);
    setenv("COMPORT_DIR", (root.Path() + "/lines").c_str(), 1);
    setenv("HOSTMSG_DIR", (root.Path() + "/msg").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::string error;
    host = platform::HostMessageSocket::Bind(kHostHandle, error);
  }
  ~DorvikProcess() override {
    for (const char* name : {"DORVIK_HOME", "COMPORT_DIR", "HOSTMSG_DIR", "QT_QPA_PLATFORM", "DORVIK_DEMO_DOWNLOAD",
                             "DORVIK_DEMO_TEST", "DORVIK_DEMO_LOGIN"}) {
      unsetenv(name);
    }
  }
  std::string Txt() const { return root.Path() + "/home/TXT"; }
  // Station 1 on COM3 with terminal 007, registered and running.
  std::unique_ptr<tools::StationSimLine> StationWithTerminal7() {
    platform::WriteLines(Txt(), "基站.txt", {"1COM3"});
    platform::WriteLines(Txt(), "点菜机.txt", {"0071"});
    auto station = std::make_unique<tools::StationSimLine>(root.Path() + "/lines", "COM3");
    station->With([](tools::StationSimulator& sim) { sim.AddTerminal(7); });
    station->Start();
    return station;
  }
  std::string Output() const { return root.Path() + "/out.txt"; }
  // Every trace line written so far, as UTF-8.
  std::string Trace() const {
    std::string trace;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(Txt() + "/SYS", error)) trace += ReadAll(entry.path());
    return platform::Cp936ToUtf8(trace);
  }
  // The next host message of this kind within `ms`, skipping others.
  std::optional<platform::HostMessage> AwaitHost(int64_t lParam, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto m = host->Receive(static_cast<int>(std::max<int64_t>(1, left.count())));
      if (m && m->message == platform::kWmHost && m->lParam == lParam) return m;
    }
    return std::nullopt;
  }
  // Started with our handle; returns once it has announced itself.
  std::unique_ptr<testing_support::ChildProcess> StartDorvik() {
    auto dorvik = std::make_unique<testing_support::ChildProcess>(DORVIK_BINARY,
                                                                  std::vector<std::string>{std::to_string(kHostHandle)},
                                                                  Output());
    auto announce = host->Receive(10000);
    EXPECT_TRUE(announce) << ReadAll(Output());
    return dorvik;
  }
  bool Post(const testing_support::ChildProcess& dorvik, int64_t lParam) {
    return platform::PostHostMessage(dorvik.Pid(), {platform::kWmHost, 0, lParam});
  }
  // The host writes R1.txt in place (same file) and sets its access and
  // modification times to `time`: a reply copied keeping its time stamp (cp, touch -r),
  // or rewritten within one second where the file system keeps whole seconds.
  void WriteReplyWithTime(const std::string& bytes, const timespec& time) {
    std::string path = Txt() + "/R1.txt";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    timespec times[2] = {time, time};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
  // As a host that copies a prepared reply over R1.txt keeping its time stamp.
  void CopyReplyKeepingItsTime(const std::string& prepared) {
    struct stat info {};
    ASSERT_EQ(stat(prepared.c_str(), &info), 0) << prepared;
    WriteReplyWithTime(ReadAll(prepared), info.st_mtim);
  }

  static constexpr int64_t kHostHandle = 626262;
  testing_support::TempFolder root;
  std::unique_ptr<platform::HostMessageSocket> host;
};

}  // namespace dorvik
