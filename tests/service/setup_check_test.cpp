// rovan --check and dorvik --check against broken set-ups: exit code 0 for
// a set-up the program can start with, else 1 and one line per problem,
// naming what to fix. Nothing is started or created.
#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cp936.h"
#include "platform/exchange_files.h"
#include "platform/listen_address.h"
#include "rovan/hub/settings_file.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace {

using testing_support::ChildProcess;

std::vector<std::string> Lines(const std::string& path) {
  // A file that cannot be opened yields an empty list, which then fails the line-count
  // expectations.
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// breakIt edits the tree under the given root or the environment. Each entry of problems is a part
// that the matching output line must contain, in the order the program prints them. An empty list
// means the set-up must pass.
struct Case {
  const char* name;
  std::function<void(const std::string& root)> breakIt;
  std::vector<std::string> problems;  // one per expected line, a part of it
};

class SetupCheck : public ::testing::Test {
 protected:
  SetupCheck() {
    // Builds the folders a working set-up needs. The message folder gets mode 0700 because a
    // folder others may write is itself reported as a problem.
    std::filesystem::create_directories(Txt());
    std::filesystem::create_directories(root.Path() + "/lines");
    std::filesystem::create_directories(root.Path() + "/msg");
    chmod((root.Path() + "/msg").c_str(), 0700);
    for (const char* home : {"ROVAN_HOME", "DORVIK_HOME"}) setenv(home, (root.Path() + "/home").c_str(), 1);
    setenv("COMPORT_DIR", (root.Path() + "/lines").c_str(), 1);
    setenv("HOSTMSG_DIR", (root.Path() + "/msg").c_str(), 1);
    // Metrics addresses left in the runner's environment would add or hide problems the cases do
    // not expect, so both start unset.
    for (const char* name : {"ROVAN_METRICS_ADDRESS", "DORVIK_METRICS_ADDRESS"}) unsetenv(name);
  }
  ~SetupCheck() override {
    for (const char* name : {"ROVAN_HOME", "DORVIK_HOME", "COMPORT_DIR", "HOSTMSG_DIR", "ROVAN_METRICS_ADDRESS",
                             "DORVIK_METRICS_ADDRESS"}) {
      unsetenv(name);
    }
  }
  std::string Txt() const { return root.Path() + "/home/TXT"; }
  // Any device that opens for reading and writing stands in for a line.
  void Line(const std::string& name) {
    // create_symlink throws if the link already exists, so each line is made once per fresh tree.
    // Since /dev/null is no serial device, each line's note reports that it has no low-latency
    // setting.
    std::filesystem::create_symlink("/dev/null", root.Path() + "/lines/" + name);
  }

  // Breaks the set-up, runs the binary with --check for up to 20 s and sorts its output. Lines
  // about a line's low-latency support are notes; every other line is a problem or the summary.
  void Run(const char* binary, const Case& c, const std::string& summary, size_t lineCount) {
    c.breakIt(root.Path());
    std::string output = root.Path() + "/check.txt";
    ChildProcess check(binary, {"--check"}, output);
    auto code = check.WaitExit(20000);
    std::vector<std::string> lines, notes;
    std::ostringstream shown;
    for (const auto& line : Lines(output)) {
      shown << "  " << line << "\n";
      // What each line that opens offers for low latency is a note, not a problem.
      bool note = line.find(": line ") != std::string::npos && line.find("low") != std::string::npos &&
                  line.find("latency") != std::string::npos;
      (note ? notes : lines).push_back(line);
    }
    // A passing set-up: exit 0, exactly lineCount notes that each report the refused ioctl, and
    // one other line holding the summary, such as "set-up checked: Com1 Com2, 2 terminals" for
    // rovan.
    if (c.problems.empty()) {
      EXPECT_EQ(code, 0) << c.name << "\n" << shown.str();
      EXPECT_EQ(notes.size(), lineCount) << c.name << ": a note for each line\n" << shown.str();
      for (const auto& note : notes) {
        EXPECT_NE(note.find("no low-latency setting (Inappropriate ioctl for device)"), std::string::npos)
            << c.name << "\n" << shown.str();
      }
      ASSERT_EQ(lines.size(), 1u) << c.name << "\n" << shown.str();
      EXPECT_NE(lines[0].find(summary), std::string::npos) << c.name << "\n" << shown.str();
      return;
    }
    // A broken set-up: exit 1 and as many non-note lines as expected problems, the i-th line
    // holding the i-th expected part. Notes are left out of the count.
    EXPECT_EQ(code, 1) << c.name << "\n" << shown.str();
    ASSERT_EQ(lines.size(), c.problems.size()) << c.name << ": one line per problem\n" << shown.str();
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find(c.problems[i]), std::string::npos) << c.name << ": line " << i << "\n" << shown.str();
    }
  }

  testing_support::TempFolder root;
};

TEST_F(SetupCheck, RovanNamesEachProblemOfItsSetUp) {
  // Lines Com1 and Com2, and terminals 0071 and 0082. The last digit of each terminal entry names
  // its line, so each line has one terminal.
  auto good = [this](const std::string& folder) {
    platform::WriteLines(folder + "/home/TXT", "基站.Txt", {"1  Com1", "2  Com2"});
    platform::WriteLines(folder + "/home/TXT", "点菜机.Txt", {"0071", "0082"});
    Line("COM1");
    Line("COM2");
  };
  auto settings = [](const std::string& folder, const std::string& value) {
    // The line passes through rovan::NegateBytes under the key from rovan::ReplyWaitKey. Only the
    // value differs between cases: 80 passes, and fast yields a line naming the settings.
    std::ofstream(folder + "/home/rovan.dat", std::ios::binary)
        << rovan::NegateBytes("[" + rovan::ReplyWaitKey() + "] ==" + value + "\r\n");
  };
  std::vector<Case> cases = {
      {"a set-up it can start with", [&](const std::string& f) { good(f); settings(f, "80"); }, {}},
      {"the terminal register is missing",
       [&](const std::string& f) {
         good(f);
         std::filesystem::remove(f + "/home/TXT/点菜机.Txt");
       },
       {"rovan: register:"}},
      {"a terminal number that cannot be an address",
       [&](const std::string& f) {
         good(f);
         platform::WriteLines(f + "/home/TXT", "点菜机.Txt", {"0071", "0082", "2541"});
       },
       {"register: terminal number '254' is not 1 to 253"}},
      {"a line with no terminal",
       [&](const std::string& f) {
         good(f);
         // Only 0071 is left, so Com2, named by the last digit of 0082, has lost its one terminal.
         platform::WriteLines(f + "/home/TXT", "点菜机.Txt", {"0071"});
       },
       {"register: line Com2 has no terminal"}},
      {"a line whose adapter is not there",
       [&](const std::string& f) {
         good(f);
         std::filesystem::remove(f + "/lines/COM2");
       },
       {"line Com2: " + root.Path() + "/lines/COM2: No such file or directory"}},
      {"a reply wait that is no number", [&](const std::string& f) { good(f); settings(f, "fast"); }, {"settings "}},
      {"a message folder others may write",
       [&](const std::string& f) {
         good(f);
         // A message folder that anyone may write is a problem of its own. The reset after each
         // case restores mode 0700.
         chmod((f + "/msg").c_str(), 0777);
       },
       {"message folder " + root.Path() + "/msg"}},
      {"a metrics address without a port",
       [&](const std::string& f) {
         good(f);
         setenv("ROVAN_METRICS_ADDRESS", "127.0.0.1", 1);
       },
       {"ROVAN_METRICS_ADDRESS=127.0.0.1: not host:port"}},
      {"two problems, two lines",
       [&](const std::string& f) {
         good(f);
         std::filesystem::remove(f + "/lines/COM1");
         // 70000 exceeds the largest port. With COM1 removed as well, this gives two problems,
         // printed line first and address second.
         setenv("ROVAN_METRICS_ADDRESS", "127.0.0.1:70000", 1);
       },
       {"line Com1: ", "ROVAN_METRICS_ADDRESS=127.0.0.1:70000"}},
      {"no base folder",
       [&](const std::string& f) {
         good(f);
         // Both the base folder and the register, which is read from that folder, are reported, so
         // this one cause gives two lines.
         setenv("ROVAN_HOME", (f + "/elsewhere").c_str(), 1);
       },
       {"base folder " + root.Path() + "/elsewhere (ROVAN_HOME): No such file or directory", "register:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupCheck::Run(ROVAN_BINARY, c, "set-up checked: Com1 Com2, 2 terminals", 2);
    // A fresh set-up for the next case.
    std::filesystem::remove_all(root.Path() + "/home");
    std::filesystem::remove_all(root.Path() + "/lines");
    std::filesystem::create_directories(Txt());
    std::filesystem::create_directories(root.Path() + "/lines");
    chmod((root.Path() + "/msg").c_str(), 0700);
    setenv("ROVAN_HOME", (root.Path() + "/home").c_str(), 1);
    unsetenv("ROVAN_METRICS_ADDRESS");
  }
  // --check must not have created the missing base folder.
  EXPECT_FALSE(std::filesystem::exists(root.Path() + "/elsewhere")) << "--check creates nothing";
}

TEST_F(SetupCheck, DorvikNamesEachProblemOfItsSetUp) {
  // Station 1 is on COM3, and the last digit of each terminal entry names its station. 0071 and
  // 0081 belong to station 1 and 0092 to another station, so the summary counts 2 terminals.
  auto good = [this](const std::string& folder) {
    platform::WriteLines(folder + "/home/TXT", "基站.txt", {"1COM3"});
    platform::WriteLines(folder + "/home/TXT", "点菜机.txt", {"0071", "0081", "0092"});
    Line("COM3");
  };
  std::vector<Case> cases = {
      {"a set-up it can start with", good, {}},
      {"no station file",
       [&](const std::string& f) {
         good(f);
         std::filesystem::remove(f + "/home/TXT/基站.txt");
       },
       {"基站.txt: 基站.txt文件不存在！"}},
      {"a port that is no number",
       [&](const std::string& f) {
         good(f);
         platform::WriteLines(f + "/home/TXT", "基站.txt", {"1COMX"});
       },
       {"基站.txt: 请先配置基站信息！"}},
      {"no terminal file",
       [&](const std::string& f) {
         good(f);
         std::filesystem::remove(f + "/home/TXT/点菜机.txt");
       },
       {"点菜机.txt: 点菜机.txt文件不存在！"}},
      {"no terminal of this station",
       [&](const std::string& f) {
         good(f);
         // Only 0092 is left, a terminal of station 2, so station 1 has none.
         platform::WriteLines(f + "/home/TXT", "点菜机.txt", {"0092"});
       },
       {"点菜机.txt: no terminal of station 1"}},
      {"a terminal line that names no terminal",
       [&](const std::string& f) {
         good(f);
         // "0001" puts terminal 000 on station 1, which is outside 1 to 255.
         platform::WriteLines(f + "/home/TXT", "点菜机.txt", {"0071", "0001"});
       },
       {"\"0001\" names no terminal 1 to 255"}},
      {"the station's adapter is not there",
       [&](const std::string& f) {
         good(f);
         std::filesystem::remove(f + "/lines/COM3");
       },
       {"line COM3: " + root.Path() + "/lines/COM3: No such file or directory"}},
      {"a metrics address that is no address",
       [&](const std::string& f) {
         good(f);
         setenv("DORVIK_METRICS_ADDRESS", "[::1:9101", 1);
       },
       {"DORVIK_METRICS_ADDRESS=[::1:9101: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupCheck::Run(DORVIK_BINARY, c, "set-up checked: COM3, 2 terminals", 1);
    // Only the tree and the metrics address need resetting here, because no dorvik case changes
    // the home variable or the message folder's mode.
    std::filesystem::remove_all(root.Path() + "/home");
    std::filesystem::remove_all(root.Path() + "/lines");
    std::filesystem::create_directories(Txt());
    std::filesystem::create_directories(root.Path() + "/lines");
    unsetenv("DORVIK_METRICS_ADDRESS");
  }
}

// Whether this machine can listen on its IPv6 loopback.
bool HasIpv6Loopback() {
  std::string error;
  // Opens a listener on [::1] port 0 and reports whether any socket came of it. The error text is
  // not needed.
  return !platform::ListeningSockets::Open("[::1]:0", error).Empty();
}

// Whether a name resolves to an address at all (ip6-localhost is in some
// machines' hosts file and not in others').
bool Resolves(const char* name) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Any address found for the name counts. The list getaddrinfo returns is freed at once and only
  // the success is kept.
  if (getaddrinfo(name, "0", &hints, &found) != 0) return false;
  freeaddrinfo(found);
  return true;
}

// --check vouches for a metrics address only when the program can serve it:
// the same sockets are opened, so an address the machine lacks, a name that
// resolves to nothing and a port another program holds all fail it.
TEST_F(SetupCheck, AMetricsAddressPassesOnlyWhenTheProgramCanServeIt) {
  std::string error;
  // Held for the whole test, so its port is taken when the children check it; this is what gives
  // the "Address already in use" row.
  auto held = platform::ListeningSockets::Open("127.0.0.1:0", error);
  ASSERT_FALSE(held.Empty()) << error;
  std::string heldPort = std::to_string(held.Port());
  // Rows that need IPv6 expect a pass only when this machine can listen on [::1]. Otherwise they
  // expect the refusal the program gives for that address.
  bool ipv6 = HasIpv6Loopback();
  const char* noIpv6 = "cannot listen on [::1] port 0";
  struct Row {
    std::string address;
    std::string problem;  // empty: it passes
  } rows[] = {
      {"127.0.0.1:0", ""},
      {"localhost:0", ""},
      {"[::1]:0", ipv6 ? "" : noIpv6},
      {"[::]:0", ipv6 ? "" : "cannot listen on [::] port 0"},
      {"ip6-localhost:0", !Resolves("ip6-localhost") ? "ip6-localhost cannot be resolved" : ipv6 ? "" : noIpv6},
      {"127.0.0.1:" + heldPort,
       "cannot listen on 127.0.0.1 port " + heldPort + ": Address already in use (another program holds the port)"},
      {"192.0.2.1:0", "cannot listen on 192.0.2.1 port 0: Cannot assign requested address"},
      {"::1:9101", "an IPv6 address goes in brackets"},
  };
  // Both programs check the same rows, each through its own variable. Only the summary's prefix is
  // matched, because the rest names a different line for each program.
  for (const char* program : {"rovan", "dorvik"}) {
    bool rovan = std::string(program) == "rovan";
    const char* variable = rovan ? "ROVAN_METRICS_ADDRESS" : "DORVIK_METRICS_ADDRESS";
    for (const auto& row : rows) {
      if (rovan) {
        platform::WriteLines(root.Path() + "/home/TXT", "基站.Txt", {"1  Com1"});
        platform::WriteLines(root.Path() + "/home/TXT", "点菜机.Txt", {"0071"});
        // The register is rewritten for every row, but the link is made only when missing, since
        // create_symlink would throw from the second row on.
        if (!std::filesystem::exists(root.Path() + "/lines/COM1")) Line("COM1");
      } else {
        platform::WriteLines(root.Path() + "/home/TXT", "基站.txt", {"1COM3"});
        platform::WriteLines(root.Path() + "/home/TXT", "点菜机.txt", {"0071"});
        if (!std::filesystem::exists(root.Path() + "/lines/COM3")) Line("COM3");
      }
      setenv(variable, row.address.c_str(), 1);
      std::string name = std::string(program) + " with " + row.address;
      // No breakIt is needed: the set-up is already good and the address is in the environment.
      // name outlives the Run call that reads it.
      Case c{name.c_str(), [](const std::string&) {}, {}};
      // A refused address gives a single problem line of the form VARIABLE=address: reason.
      if (!row.problem.empty()) c.problems = {std::string(variable) + "=" + row.address + ": " + row.problem};
      SetupCheck::Run(rovan ? ROVAN_BINARY : DORVIK_BINARY, c, "set-up checked: ", 1);
    }
    // Leaves the environment as the fixture set it before the next program runs.
    unsetenv(variable);
  }
}

}  // namespace
