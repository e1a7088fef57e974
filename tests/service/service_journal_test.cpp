// rovan's error-log lines reach the journal with their fields when it runs
// under systemd, and only then; its own error log stays as it was. The
// journal's socket is faked: a private mount of a test folder over
// /run/systemd/journal, so no journald is needed (nor does systemd run here).
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "platform/cp936.h"
#include "platform/exchange_files.h"
#include "platform/host_messages.h"
#include "tests/service/datagram_listener.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"
#include "tools/terminal-sim/sim_line.h"

namespace {

using testing_support::ChildProcess;
using testing_support::DatagramListener;

constexpr int64_t kHostHandle = 747474;
const char* const kJournalFolder = "/run/systemd/journal";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The journal's native datagram: KEY=value lines.
std::map<std::string, std::string> Fields(const std::string& datagram) {
  std::map<std::string, std::string> fields;
  size_t at = 0;
  while (at < datagram.size()) {
    size_t end = datagram.find('\n', at);
    if (end == std::string::npos) end = datagram.size();
    std::string line = datagram.substr(at, end - at);
    size_t equals = line.find('=');
    if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
    at = end + 1;
  }
  return fields;
}

class ServiceJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    // A mount namespace of our own; the programs we start inherit it.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no private mount namespace here (needs root): the journal path cannot be shown";
    }
    std::error_code ignored;
    std::filesystem::create_directories(kJournalFolder, ignored);
    std::filesystem::create_directories(root.Path() + "/journal");
    if (mount((root.Path() + "/journal").c_str(), kJournalFolder, nullptr, MS_BIND, nullptr) != 0) {
      GTEST_SKIP() << "cannot mount a fake journal socket over " << kJournalFolder;
    }
    std::filesystem::create_directories(root.Path() + "/home/TXT");
    std::filesystem::create_directories(root.Path() + "/lines");
    setenv("ROVAN_HOME", (root.Path() + "/home").c_str(), 1);
    setenv("COMPORT_DIR", (root.Path() + "/lines").c_str(), 1);
    setenv("HOSTMSG_DIR", (root.Path() + "/msg").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("ROVAN_MSGSERV_PORT", "0", 1);
    setenv("ROVAN_MSGSERV_ADDRESS", "127.0.0.1", 1);
    std::string error;
    host = platform::HostMessageSocket::Bind(kHostHandle, error);
  }
  void TearDown() override {
    for (const char* name : {"ROVAN_HOME", "COMPORT_DIR", "HOSTMSG_DIR", "QT_QPA_PLATFORM", "ROVAN_MSGSERV_PORT",
                             "ROVAN_MSGSERV_ADDRESS", "INVOCATION_ID"}) {
      unsetenv(name);
    }
  }

  testing_support::TempFolder root;
  std::unique_ptr<platform::HostMessageSocket> host;
};

TEST_F(ServiceJournal, ALostLineIsAJournalEntryWithItsLineUnderSystemdOnly) {
  platform::WriteLines(root.Path() + "/home/TXT", "基站.Txt", {"1  Com1", "2  Com2"});
  platform::WriteLines(root.Path() + "/home/TXT", "点菜机.Txt", {"0071", "0082"});
  tools::SimLine line(root.Path() + "/lines", "Com1");
  line.With([](tools::TerminalSimulator& sim) { sim.AddTerminal(7); });
  line.Start();

  struct Case {
    const char* name;
    bool underSystemd;
  } cases[] = {{"started by systemd", true}, {"started by the host", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(root.Path() + "/home/rovan.txt");
    DatagramListener journal(std::string(kJournalFolder) + "/socket");
    ASSERT_TRUE(journal.Bound());
    if (c.underSystemd) {
      setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
    } else {
      unsetenv("INVOCATION_ID");
    }
    std::string output = root.Path() + "/out.txt";
    ChildProcess rovan(ROVAN_BINARY, {std::to_string(kHostHandle)}, output);
    ASSERT_TRUE(host->Receive(15000)) << ReadAll(output);

    // Com2 has no device: its loss is logged either way. (The error log
    // keys its entries by the second, so a later entry of the same second
    // may take its place there; the journal keeps each.)
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ReadAll(root.Path() + "/home/rovan.txt").empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(ReadAll(root.Path() + "/home/rovan.txt").empty()) << "the own error log is written as before";

    auto entry = journal.ReceiveHolding("LINE=Com2", c.underSystemd ? 5000 : 1000);
    if (c.underSystemd) {
      ASSERT_TRUE(entry) << ReadAll(output);
      auto fields = Fields(entry->text);
      EXPECT_EQ(fields["PRIORITY"], "4");
      EXPECT_EQ(fields["SYSLOG_IDENTIFIER"], "rovan");
      EXPECT_EQ(fields["MESSAGE"].rfind("Com2: line lost", 0), 0u) << fields["MESSAGE"];
      EXPECT_EQ(fields.count("TERMINAL"), 0u) << "no field the line does not name";
    } else {
      EXPECT_FALSE(entry) << "outside systemd the journal hears nothing";
    }
    ASSERT_TRUE(platform::PostHostMessage(rovan.Pid(), {platform::kWmClose, 0, 0}));
    EXPECT_EQ(rovan.WaitExit(10000), 0) << ReadAll(output);
    while (host->Receive(0)) {
    }
  }
}

}  // namespace
