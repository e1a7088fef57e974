/*
 * Checks the platform layer against the real system: port names and a pseudo-terminal serial line,
 * exchange-folder text files, base-folder choice, CP936 conversion and the virtual clock. The
 * exchange-file tests cover line endings, lookup that ignores letter case, hand-over by rename and
 * the gate that stops hand-overs. Several tests change process-wide environment variables
 * (COMPORT_DIR, ROVAN_HOME, XDG_DATA_HOME, HOME) and unset or restore them before ending, so later
 * tests are not steered by them. File tests work inside their own TempFolder.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "platform/base_folder.h"
#include "platform/clock.h"
#include "platform/cp936.h"
#include "platform/exchange_files.h"
#include "platform/serial_line.h"
#include "tests/support/temp_folder.h"
#include "tools/common/pty_line.h"

namespace platform {
namespace {

using testing_support::TempFolder;

// Without COMPORT_DIR, a port name maps to /dev/ttyS numbered one lower, in any letter case: Com1
// becomes ttyS0 and COM12 becomes ttyS11. A name with no number gives an empty path. With
// COMPORT_DIR set, the upper-cased name is placed under that folder and the number is unchanged.
TEST(SerialLine, PortNamesMapToDevices) {
  unsetenv("COMPORT_DIR");
  EXPECT_EQ(DevicePathForPort("Com1"), "/dev/ttyS0");
  EXPECT_EQ(DevicePathForPort("COM12"), "/dev/ttyS11");
  EXPECT_EQ(DevicePathForPort("Com"), "");
  setenv("COMPORT_DIR", "/tmp/lines", 1);
  EXPECT_EQ(DevicePathForPort("Com1"), "/tmp/lines/COM1");
  EXPECT_EQ(DevicePathForPort("com12"), "/tmp/lines/COM12");
  unsetenv("COMPORT_DIR");
}

// The pseudo-terminal is made reachable as COM1 in the temp folder, and COMPORT_DIR points there
// so Open("Com1") finds it. The variable is unset before the ASSERT so that a failed open still
// leaves the environment clean.
TEST(SerialLine, ReadsWritesAndPurgesARealPseudoTerminal) {
  TempFolder folder;
  tools::PtyLine pty(folder.Path() + "/COM1");
  setenv("COMPORT_DIR", folder.Path().c_str(), 1);
  SerialOpenError error;
  std::string detail;
  SerialLine line = SerialLine::Open("Com1", error, detail);
  unsetenv("COMPORT_DIR");
  ASSERT_TRUE(line.IsOpen()) << detail;

  // The bytes are written on the master side and read on the line, and include the extremes 0x00
  // and 0xFF.
  ASSERT_EQ(write(pty.MasterFd(), "\x00\x01\xFE\xFF", 4), 4);
  int fds[1] = {line.Fd()};
  // The wait lets the four bytes cross the pseudo-terminal before QueuedBytes is read, so the
  // count is not taken too early.
  ASSERT_EQ(SystemClock().WaitReadable(fds, 1000), 0);
  EXPECT_EQ(line.QueuedBytes(), 4);
  EXPECT_EQ(line.ReadByte(), 0x00);
  EXPECT_EQ(line.ReadByte(), 0x01);
  // After two bytes are read, two remain queued. PurgeInput drops them, so the count falls to 0
  // and ReadByte reports no byte at all rather than a zero byte.
  line.PurgeInput();
  EXPECT_EQ(line.QueuedBytes(), 0);
  EXPECT_FALSE(line.ReadByte());

  // Raw: the bytes come through unchanged, CR and LF included.
  ASSERT_EQ(line.Write(std::string("\r\n\x11\x13", 4)), 4);
  char got[8] = {};
  int fdsMaster[1] = {pty.MasterFd()};
  ASSERT_EQ(SystemClock().WaitReadable(fdsMaster, 1000), 0);
  // The buffer holds 8 bytes but exactly 4 must arrive, showing that nothing was added on output,
  // such as a CR inserted before the LF.
  ASSERT_EQ(read(pty.MasterFd(), got, sizeof got), 4);
  EXPECT_EQ(std::string(got, 4), std::string("\r\n\x11\x13", 4));
}

// Nothing named COM4 exists in the folder, so Open fails at the open step itself.
TEST(SerialLine, AMissingDeviceIsReportedAsCannotOpen) {
  TempFolder folder;
  setenv("COMPORT_DIR", folder.Path().c_str(), 1);
  SerialOpenError error;
  std::string detail;
  SerialLine line = SerialLine::Open("Com4", error, detail);
  unsetenv("COMPORT_DIR");
  EXPECT_FALSE(line.IsOpen());
  EXPECT_EQ(error, SerialOpenError::CannotOpen);
}

// /dev/null opens without error but is not a terminal, so the failure is reported at the
// configuring step, as a different error from the missing device above.
TEST(SerialLine, ADeviceThatIsNoTerminalIsReportedAsCannotConfigure) {
  TempFolder folder;
  std::filesystem::create_symlink("/dev/null", folder.Path() + "/COM5");
  setenv("COMPORT_DIR", folder.Path().c_str(), 1);
  SerialOpenError error;
  std::string detail;
  SerialLine line = SerialLine::Open("Com5", error, detail);
  unsetenv("COMPORT_DIR");
  EXPECT_FALSE(line.IsOpen());
  EXPECT_EQ(error, SerialOpenError::CannotConfigure);
}

// CRLF, a lone LF and a lone CR each end one line. A final ending adds no empty line, and empty
// input gives no lines. A CR LF pair counts as a single ending, so "\r\n" gives one empty line and
// "a\r\n\r\nb" gives exactly one empty line between a and b.
TEST(ExchangeFiles, LinesEndAtCrLfLoneLfOrLoneCr) {
  struct Case {
    std::string contents;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\r\n\r\nb", {"a", "", "b"}},
      {"", {}},
      {"\r\n", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitLines(c.contents), c.lines) << c.contents;
}

// Lookup ignores letter case. Writing under a differently cased name overwrites the existing file
// under its existing spelling. Lines are written with CRLF after each one, the last included, and
// UTF-8 text passes through as bytes. RemoveFile also ignores case and succeeds when the file is
// already gone.
TEST(ExchangeFiles, FilesAreFoundAndOverwrittenWhateverTheirLetterCase) {
  TempFolder folder;
  std::string txt = folder.Path() + "/TXT";
  ASSERT_TRUE(WriteLines(txt, "r1.txt", {"old"}));
  auto found = FindFile(txt, "R1.Txt");
  ASSERT_TRUE(found);
  EXPECT_EQ(std::filesystem::path(*found).filename(), "r1.txt");

  ASSERT_TRUE(WriteLines(txt, "R1.Txt", {"KT   007", "新"}));
  EXPECT_FALSE(std::filesystem::exists(txt + "/R1.Txt")) << "the existing spelling is kept";
  EXPECT_EQ(*ReadFileBytes(txt, "R1.TXT"), "KT   007\r\n新\r\n");
  ASSERT_TRUE(WriteLines(txt, "T1.Txt", {"x"}));
  EXPECT_TRUE(std::filesystem::exists(txt + "/T1.Txt")) << "a new file takes the system's spelling";

  EXPECT_TRUE(RemoveFile(txt, "r1.TXT"));
  EXPECT_FALSE(FindFile(txt, "R1.Txt"));
  EXPECT_TRUE(RemoveFile(txt, "R1.Txt")) << "removing what is not there succeeds";
  EXPECT_FALSE(ReadLines(txt, "R1.Txt"));
}

// The reader opens the old file before the hand-over, so what it reads afterwards shows whether
// the name was moved to a new file or the old file was rewritten in place.
TEST(ExchangeFiles, AHandedOverFileReplacesTheOldOneInItsSpellingAndLeavesNothingElse) {
  TempFolder folder;
  std::string txt = folder.Path() + "/TXT";
  ASSERT_TRUE(WriteLines(txt, "t1.txt", {"old request"}));
  int reader = open((txt + "/t1.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  ASSERT_TRUE(HandOverLines(txt, "T1.Txt", {"CT   001", "新"}));
  EXPECT_EQ(*ReadFileBytes(txt, "T1.Txt"), "CT   001\r\n新\r\n");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(txt)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"t1.txt"}) << "the host's spelling stays and no temporary file is left";
  char old[32] = {};
  // 13 is "old request" (11 bytes) plus CRLF. Reading at most 31 bytes into the 32-byte zeroed
  // buffer leaves a terminating zero for STREQ.
  EXPECT_EQ(read(reader, old, sizeof old - 1), 13);
  EXPECT_STREQ(old, "old request\r\n") << "a reader that opened the old file keeps reading it";
  close(reader);

  ASSERT_TRUE(HandOverLines(txt, "DL.Txt", {"1"}));
  EXPECT_EQ(*ReadFileBytes(txt, "DL.Txt"), "1\r\n") << "a new file is handed over too";
}

// Once the gate is shut nothing is put in place: a hand-over that comes
// later writes nothing, and a rename held past the close's wait finds its
// hidden file gone and fails.
TEST(ExchangeFiles, AShutHandOverGatePutsNothingInPlace) {
  TempFolder folder;
  std::string txt = folder.Path() + "/TXT";
  ASSERT_TRUE(WriteLines(txt, "T1.Txt", {"old request"}));
  // The hidden file is registered with the gate as a rename in progress. Shut waits 50 ms, removes
  // the file that is still registered and returns its path, so the rename that follows fails. Once
  // shut, Enter refuses and HandOverLines given the gate returns false without touching T1.Txt.
  // The final listing shows that the hidden file is gone too.
  std::string hidden = txt + "/.T2.Txt.tmp";
  ASSERT_TRUE(WriteLines(txt, ".T2.Txt.tmp", {"held request"}));
  HandOverGate gate;
  ASSERT_TRUE(gate.Enter(hidden)) << "a rename begins, and is held";
  EXPECT_EQ(gate.Shut(50), hidden) << "the close undoes it after its wait";
  EXPECT_NE(rename(hidden.c_str(), (txt + "/T2.Txt").c_str()), 0) << "the held rename finds nothing to move";
  gate.Leave();
  EXPECT_FALSE(gate.Enter(hidden));
  EXPECT_FALSE(HandOverLines(txt, "T1.Txt", {"new request"}, &gate));
  EXPECT_EQ(*ReadFileBytes(txt, "T1.Txt"), "old request\r\n") << "the old file is not even removed";
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(txt)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"T1.Txt"});

  HandOverGate quick;
  ASSERT_TRUE(quick.Enter(hidden));
  // The thread leaves after 20 ms, well inside Shut's 5000 ms wait, so Shut removes nothing and
  // returns an empty path. quick is captured by reference, so the thread is joined before quick
  // goes out of scope.
  std::thread renaming([&quick] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    quick.Leave();
  });
  EXPECT_EQ(quick.Shut(5000), "") << "a rename that ends within the wait is left alone";
  renaming.join();
}

// A trailing slash in the variable is dropped: "/srv/rovan/" becomes "/srv/rovan", and
// ExchangeFolder appends /TXT to it. An empty value counts as unset, and the folder of the running
// program, read through /proc/self/exe, is used instead.
TEST(ExchangeFiles, TheBaseFolderComesFromTheEnvironmentOrTheProgramFile) {
  setenv("ROVAN_HOME", "/srv/rovan/", 1);
  EXPECT_EQ(BaseFolder("ROVAN_HOME", "rovan"), "/srv/rovan");
  EXPECT_EQ(ExchangeFolder(BaseFolder("ROVAN_HOME", "rovan")), "/srv/rovan/TXT");
  setenv("ROVAN_HOME", "", 1);
  EXPECT_EQ(BaseFolder("ROVAN_HOME", "rovan"), std::filesystem::read_symlink("/proc/self/exe").parent_path().string());
  unsetenv("ROVAN_HOME");
}

// An installed program cannot keep its files beside itself.
TEST(ExchangeFiles, AnInstalledProgramKeepsItsFilesInTheUsersDataFolder) {
  // For a program in /usr/bin or /usr/local/bin, DefaultBaseFolder uses XDG_DATA_HOME plus the
  // program name, or falls back to HOME/.local/share plus the name when XDG_DATA_HOME is unset.
  // Any other folder is kept as given. HOME is saved first and put back at the end, because other
  // tests in the process read it.
  const char* home = std::getenv("HOME");
  std::string savedHome = home != nullptr ? home : "";
  setenv("XDG_DATA_HOME", "/home/waiter/.data", 1);
  EXPECT_EQ(DefaultBaseFolder("/usr/bin", "dorvik"), "/home/waiter/.data/dorvik");
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", "/home/waiter", 1);
  EXPECT_EQ(DefaultBaseFolder("/usr/local/bin", "rovan"), "/home/waiter/.local/share/rovan");
  TempFolder mine;
  EXPECT_EQ(DefaultBaseFolder(mine.Path(), "rovan"), mine.Path()) << "a build folder of one's own";
  setenv("HOME", savedHome.c_str(), 1);
}

// ASCII passes through unchanged. A lead byte cut off at the end decodes to a replacement
// character instead of failing. An emoji has no GBK form, and its four UTF-8 bytes come out as
// four '?' characters, one per input byte.
TEST(Cp936, ConvertsBothWaysAndNeverFailsOnBadBytes) {
  EXPECT_EQ(Utf8ToCp936("基站"), "\xBB\xF9\xD5\xBE");
  EXPECT_EQ(Cp936ToUtf8("\xBB\xF9\xD5\xBE"), "基站");
  EXPECT_EQ(Cp936ToUtf8("KT  007"), "KT  007");
  EXPECT_EQ(Cp936ToUtf8("a\xBB"), "a\xEF\xBF\xBD") << "a cut-off character shows as a replacement";
  EXPECT_EQ(Utf8ToCp936("a\xF0\x9F\x98\x80"), "a????") << "no GBK form";
}

// The clock starts at 500 ms. Sleeping 20 ms, a wait that times out after 30 ms and an advance of
// 5 ms give 500 + 20 + 30 + 5 = 555. SleptMs counts only the sleep and the wait (50 ms), not the
// advance. The wait returns -1 for its timeout without blocking on descriptor 0.
TEST(VirtualClock, SleepsAndWaitsOnlyMoveVirtualTime) {
  VirtualClock clock(500);
  clock.SleepMs(20);
  int fds[1] = {0};
  EXPECT_EQ(clock.WaitReadable(fds, 30), -1);
  clock.Advance(5);
  EXPECT_EQ(clock.NowMs(), 555);
  EXPECT_EQ(clock.SleptMs(), 50);
}

}  // namespace
}  // namespace platform
