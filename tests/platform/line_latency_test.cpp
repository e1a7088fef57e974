// Low latency as a line opens, on a real pty (which has no low-latency
// setting) and an adapter's latency timer in a made-up sysfs tree.
#include "platform/line_latency.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>
#include <fstream>
#include <functional>
#include <string>

#include "platform/serial_line.h"
#include "tests/support/forked_child.h"
#include "tests/support/temp_folder.h"
#include "tools/common/pty_line.h"

namespace platform {
namespace {

class LineLatencyTest : public ::testing::Test {
 protected:
  // The pty's device appears as "COM1" in the temporary folder, and the first test opens it as
  // "Com1" through COMPORT_DIR. The slave end is opened without blocking and without becoming the
  // controlling terminal.
  LineLatencyTest() : pty(folder.Path() + "/COM1") {
    // Another account must reach the made-up tree (see AsAnotherAccount).
    chmod(folder.Path().c_str(), 0755);
    slave = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  }
  ~LineLatencyTest() override { close(slave); }

  std::string Sysfs() const { return folder.Path() + "/sys"; }
  // The adapter's latency timer for the pty, holding `text`, written by
  // nobody but its owner.
  std::string FakeTimer(const std::string& text) {
    // LatencyTimerPath derives the timer file's location from the slave descriptor under the
    // made-up sysfs root; the parent folders are made and the text written there.
    std::string path = LatencyTimerPath(slave, Sysfs());
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
    chmod(path.c_str(), 0644);
    // The walk goes up from the timer's folder while the path is longer than the temporary
    // folder's, making each level 0755 so another account can pass through but not write.
    for (auto p = std::filesystem::path(path).parent_path(); p.string().size() > folder.Path().size();
         p = p.parent_path()) {
      chmod(p.c_str(), 0755);
    }
    return path;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
  }
  // Runs `ask` in a child under an account that may not write the timer.
  std::string AsAnotherAccount(const std::function<std::string()>& ask) {
    auto report = testing_support::RunForked([&](int out) {
      // The account is changed only when running as root, to uid and gid 65534. Exit code 2 marks
      // a failed change and 3 a failed write; either one fails the check after the child ends.
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
      std::string said = ask();
      if (write(out, said.data(), said.size()) < 0) _exit(3);
    });
    EXPECT_TRUE(WIFEXITED(report.status) && WEXITSTATUS(report.status) == 0) << report.status;
    // This returns the text the child wrote to `out`.
    return report.said;
  }

  testing_support::TempFolder folder;
  tools::PtyLine pty;
  int slave = -1;
};

TEST_F(LineLatencyTest, APtyRefusesTheFlagAndTheLineOpensAllTheSame) {
  // COMPORT_DIR is set only while Open looks the name up.
  setenv("COMPORT_DIR", folder.Path().c_str(), 1);
  SerialOpenError error;
  std::string detail;
  SerialLine line = SerialLine::Open("Com1", error, detail, Sysfs());
  unsetenv("COMPORT_DIR");
  ASSERT_TRUE(line.IsOpen()) << detail;
  EXPECT_EQ(error, SerialOpenError::None);
  LineLatency got = line.Latency();
  EXPECT_FALSE(got.lowLatency);
  EXPECT_EQ(got.timerMs, -1);
  // The pty rejects the low-latency request with ENOTTY and the line still opens. timerMs is -1
  // because no timer file was made in this test.
  EXPECT_EQ(got.Describe(), "no low-latency setting (Inappropriate ioctl for device), as on a pty");
  // The line keeps what it got when it is handed on.
  SerialLine moved = std::move(line);
  // Moving the line carries its latency result with it.
  EXPECT_EQ(moved.Latency(), got);
}

TEST_F(LineLatencyTest, TheAdaptersTimerIsLoweredWhereThisAccountMayWriteIt) {
  std::string timer = FakeTimer("16\n");
  // A timer at 16 is written down to 1; the result keeps both values and the file now reads "1".
  LineLatency got = AskLowLatency(slave, Sysfs());
  EXPECT_EQ(got.timerWasMs, 16);
  EXPECT_EQ(got.timerMs, 1);
  EXPECT_EQ(Read(timer), "1");
  EXPECT_EQ(got.Describe(), "no low-latency setting (Inappropriate ioctl for device); latency timer 1 ms (was 16 ms)");

  // Already low: left alone.
  LineLatency again = AskLowLatency(slave, Sysfs());
  EXPECT_EQ(again.timerWasMs, 1);
  EXPECT_EQ(again.timerMs, 1);
  EXPECT_TRUE(again.timerRefusal.empty());

  // The timer is reset to 16 for the account that cannot write it: the refusal and the resulting
  // wait are described, and the file keeps 16.
  FakeTimer("16\n");
  std::string said = AsAnotherAccount([&] { return AskLowLatency(slave, Sysfs()).Describe(); });
  EXPECT_EQ(said,
            "no low-latency setting (Inappropriate ioctl for device); latency timer 16 ms: cannot lower it "
            "(Permission denied); each reply may wait up to 16 ms in the adapter");
  EXPECT_EQ(Read(timer), "16");
}

TEST_F(LineLatencyTest, ASetUpCheckSaysWhatTheLineOffersAndChangesNothing) {
  const std::string none = "no low-latency setting (Inappropriate ioctl for device)";
  // The check only describes what it finds; the timer still reads 16 afterwards.
  EXPECT_EQ(DescribeLowLatencyOffer(slave, Sysfs()), none);

  FakeTimer("1\n");
  EXPECT_EQ(DescribeLowLatencyOffer(slave, Sysfs()), none + "; latency timer 1 ms");

  std::string timer = FakeTimer("16\n");
  // A high timer is reported together with what opening the line would set it to.
  EXPECT_EQ(DescribeLowLatencyOffer(slave, Sysfs()), none + "; latency timer 16 ms, set to 1 ms when the line opens");
  EXPECT_EQ(Read(timer), "16");

  // When the account cannot write the timer, the text names the path, the error and the udev rule
  // instead.
  std::string said = AsAnotherAccount([&] { return DescribeLowLatencyOffer(slave, Sysfs()); });
  EXPECT_EQ(said, none + "; latency timer 16 ms; this account cannot write it (" + timer +
                      ": Permission denied): the udev rule 99-rovan-dorvik-latency.rules sets it when the adapter "
                      "is plugged in");
}

// A driver with serial settings, played: it takes the flag, refuses it, or
// says yes and keeps it off; `stall` holds every call until released.
struct PlayedDriver {
  // Takes keeps any flags written, Refuses fails every set with EPERM, and KeepsItOff records the
  // set but leaves `flags` unchanged.
  enum Kind { Takes, Refuses, KeepsItOff } kind = Takes;
  int flags = 0;
  std::vector<int> written;  // the flags of every set, in order
  std::shared_ptr<std::atomic<bool>> stall;

  // The get and set callables each hold `self`, so the played driver stays alive for as long as a
  // call holding it does.
  SerialSettingsCalls Calls(std::shared_ptr<PlayedDriver> self) {
    // The get clears every other field and reports only the current flags.
    return {[self](int, serial_struct& settings) {
              self->Wait();
              settings = {};
              settings.flags = self->flags;
              return 0;
            },
            [self](int, const serial_struct& settings) {
              self->Wait();
              if (self->kind == Refuses) {
                errno = EPERM;
                return -1;
              }
              self->written.push_back(settings.flags);
              if (self->kind == Takes) self->flags = settings.flags;
              return 0;
            }};
  }
  void Wait() const {
    while (stall && stall->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

TEST_F(LineLatencyTest, WhatADriverDoesWithTheFlagIsSaidAsItIs) {
  struct Row {
    PlayedDriver::Kind kind;
    std::string opened;  // what the line says as it opens
    std::string check;   // what --check says
  } rows[] = {
      {PlayedDriver::Takes, "low latency on", "low latency available"},
      {PlayedDriver::Refuses, "low latency not taken (Operation not permitted)",
       "low latency not taken (Operation not permitted)"},
      {PlayedDriver::KeepsItOff, "low latency not taken (the driver keeps it off)",
       "low latency not taken (the driver keeps it off)"},
  };
  for (const auto& row : rows) {
    auto checked = std::make_shared<PlayedDriver>();
    checked->kind = row.kind;
    // The check must leave `flags` at 0, and if it wrote anything, its last write must put them
    // back to 0.
    EXPECT_EQ(DescribeLowLatencyOffer(slave, Sysfs(), checked->Calls(checked)), row.check) << row.check;
    EXPECT_EQ(checked->flags, 0) << row.check << ": the check leaves the driver as it was";
    if (!checked->written.empty()) {
      EXPECT_EQ(checked->written.back(), 0) << row.check;
    }

    auto opened = std::make_shared<PlayedDriver>();
    opened->kind = row.kind;
    // kLowLatencyAskLimit is passed as the wait limit, the same argument the stall test sets to
    // 100 ms.
    LineLatency got = AskLowLatency(slave, Sysfs(), kLowLatencyAskLimit, opened->Calls(opened));
    EXPECT_EQ(got.Describe(), row.opened);
    EXPECT_EQ(got.lowLatency, row.kind == PlayedDriver::Takes);
  }
}

TEST_F(LineLatencyTest, ADeviceThatDoesNotAnswerHoldsTheOpeningUpOnlyBriefly) {
  auto driver = std::make_shared<PlayedDriver>();
  driver->stall = std::make_shared<std::atomic<bool>>(true);
  auto started = std::chrono::steady_clock::now();
  // With the driver stalled, the 100 ms limit must end the wait; anything under two seconds counts
  // as brief.
  LineLatency got = AskLowLatency(slave, Sysfs(), std::chrono::milliseconds(100), driver->Calls(driver));
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Clearing the stall lets the abandoned call finish on its own; the `self` it holds keeps the
  // driver alive.
  driver->stall->store(false);  // the device answers at last; nobody waits for it
  EXPECT_LT(waited, 2.0);
  EXPECT_FALSE(got.lowLatency);
  EXPECT_EQ(got.Describe(), "low latency not taken (the device did not answer within 100 ms)");
}

TEST_F(LineLatencyTest, ATimerThatCannotBeReadIsSaidSoNotTakenForNone) {
  struct Row {
    std::string content;  // empty: a folder in its place
    std::string said;
  } rows[] = {
      {"abc\n", "latency timer unreadable (it reads \"abc\")"},
      {"99999\n", "latency timer unreadable (it reads \"99999\")"},
      {"", "latency timer unreadable (Is a directory)"},
  };
  for (const auto& row : rows) {
    std::string timer = LatencyTimerPath(slave, Sysfs());
    // Each row starts with the timer's path cleared, since a previous row may have left a file or
    // a folder there.
    std::filesystem::remove_all(timer);
    // An empty content makes a folder at the timer's path, so reading it fails with EISDIR. Both
    // text rows are reported with the text as read.
    if (row.content.empty()) {
      std::filesystem::create_directories(timer);
    } else {
      FakeTimer(row.content);
    }
    LineLatency got = AskLowLatency(slave, Sysfs());
    // Opening the line and the check both report the unreadable timer rather than treating it as
    // absent.
    EXPECT_EQ(got.Describe(), "no low-latency setting (Inappropriate ioctl for device); " + row.said);
    EXPECT_EQ(DescribeLowLatencyOffer(slave, Sysfs()), "no low-latency setting (Inappropriate ioctl for device); " +
                                                          row.said);
  }
}

}  // namespace
}  // namespace platform
