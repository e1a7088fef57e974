#pragma once
// rovan as a real process, headless, with a test host on the message folder
// and simulated terminals on ptys: the fixture the process tests share.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/exchange_files.h"
#include "platform/host_messages.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace rovan {

using platform::HostMessage;
using testing_support::ChildProcess;
using testing_support::TempFolder;

class RovanProcess : public ::testing::Test {
 protected:
  RovanProcess() {
    std::filesystem::create_directories(root.Path() + "/home/TXT");
    std::filesystem::create_directories(root.Path() + "/lines");
    setenv("ROVAN_HOME", Home().c_str(), 1);
    setenv("COMPORT_DIR", (root.Path() + "/lines").c_str(), 1);
    setenv("HOSTMSG_DIR", (root.Path() + "/msg").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // A port of the system's choosing, on the loopback only: copies of rovan
    // in tests never compete for 6701.
    setenv("ROVAN_MSGSERV_PORT", "0", 1);
    setenv("ROVAN_MSGSERV_ADDRESS", "127.0.0.1", 1);
    platform::WriteLines(Txt(), "基站.Txt", {"1  Com1"});
    platform::WriteLines(Txt(), "点菜机.Txt", {"0071", "0081"});
    std::string error;
    host = platform::HostMessageSocket::Bind(kHostHandle, error);
  }
  ~RovanProcess() override {
    for (const char* name : {"ROVAN_HOME", "COMPORT_DIR", "HOSTMSG_DIR", "QT_QPA_PLATFORM", "ROVAN_MSGSERV_PORT",
                             "ROVAN_MSGSERV_ADDRESS", "ROVAN_DEMO_DOWNLOAD"}) {
      unsetenv(name);
    }
  }
  std::string Home() const { return root.Path() + "/home"; }
  std::string Txt() const { return Home() + "/TXT"; }

  // Starts rovan with our handle and waits for its announcement.
  std::unique_ptr<ChildProcess> StartRovan(std::vector<std::string> args = {std::to_string(kHostHandle)}) {
    return std::make_unique<ChildProcess>(ROVAN_BINARY, std::move(args));
  }
  std::optional<HostMessage> Next(int ms = 5000) { return host->Receive(ms); }
  // Skips messages until one with this number arrives.
  std::optional<HostMessage> NextOf(int64_t number, int ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = host->Receive(50);
      if (m && m->message == number) return m;
    }
    return std::nullopt;
  }
  // The host shows the download page (message 12), which starts the demo
  // download; true once rovan has asked for permission (11) and got it.
  bool PermitDownload(int64_t rovanPid) {
    if (!platform::PostHostMessage(rovanPid, {0x500, 0, 12})) return false;
    bool asked = false;
    for (int i = 0; i < 5 && !asked; ++i) {
      auto m = NextOf(0x500);
      asked = m && m->lParam == 11;
    }
    return asked && platform::PostHostMessage(rovanPid, {0x500, 0, 11});
  }
  void Close(ChildProcess& rovan, int64_t handle) {
    ASSERT_TRUE(platform::PostHostMessage(handle, {platform::kWmClose, 0, 0}));
    auto back = NextOf(platform::kWmClose);
    ASSERT_TRUE(back) << "WM_CLOSE is posted back to the host";
    EXPECT_EQ(*back, (HostMessage{platform::kWmClose, 0, 0}));
    EXPECT_EQ(rovan.WaitExit(10000), 0);
  }

  static constexpr int64_t kHostHandle = 424242;
  TempFolder root;
  std::unique_ptr<platform::HostMessageSocket> host;
};

}  // namespace rovan
