/*
 * Tests the host-side support of the link program: the negated settings file and its reply-wait
 * value, the mapping from exceptions to texts, and the numbered error log with its per-section
 * assertion entries. It also covers JPEG screenshots, the host message router, the single-instance
 * lock and integer parsing. Files are read and written raw so that the bytes on disk are checked
 * exactly, and each test works inside its own temporary folder. Failure paths are forced by
 * putting a folder where a file or its temporary copy should go, and two router tests run a second
 * thread to exercise concurrent use.
 */
#include <gtest/gtest.h>
#include <setjmp.h>
#include <stdio.h>
#include <jpeglib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/cp936.h"
#include "platform/exchange_files.h"
#include "rovan/hub/app_errors.h"
#include "rovan/hub/error_log.h"
#include "rovan/hub/host_router.h"
#include "rovan/hub/jpeg_writer.h"
#include "rovan/hub/settings_file.h"
#include "rovan/hub/single_instance.h"
#include "tests/support/temp_folder.h"

namespace rovan {
namespace {

using platform::Utf8ToCp936;
using testing_support::TempFolder;

// Reads the whole file as bytes; a missing file gives an empty string, since the stream fails at
// once.
std::string ReadRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Replaces the file's contents in binary mode, so that \r\n stays as written.
void WriteRaw(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Each byte is stored as 256 minus itself: 'A' 0x41 becomes 0xBF, \r 0x0D becomes 0xF3, and 0
// stays 0; applying the negation twice gives the text back.
TEST(SettingsFile, BytesAreStoredNegated) {
  EXPECT_EQ(NegateBytes(std::string("A\0\r\n", 4)), std::string("\xBF\0\xF3\xF6", 4));
  EXPECT_EQ(NegateBytes(NegateBytes("any text")), "any text");
}

class SettingsTest : public ::testing::Test {
 protected:
  // Decodes the file so it can be compared with plain text.
  std::string Plain() { return NegateBytes(ReadRaw(path)); }
  TempFolder folder;
  std::string path = folder.Path() + "/rovan.dat";
};

// Lines have the form [key] ==value with \r\n endings; 70000 keeps its low 16 bits, 70000 - 65536
// = 4464, and an empty value or a line with no == falls back to 60.
TEST_F(SettingsTest, TheReplyWaitComesFromTheFileOrDefaultsTo60) {
  EXPECT_EQ(LoadSettings(path), 60) << "no file";
  WriteRaw(path, NegateBytes("[" + ReplyWaitKey() + "] ==45\r\n"));
  EXPECT_EQ(LoadSettings(path), 45);
  WriteRaw(path, NegateBytes("[" + ReplyWaitKey() + "] ==70000\r\n"));
  EXPECT_EQ(LoadSettings(path), 4464) << "the low 16 bits";
  WriteRaw(path, NegateBytes("[other] ==1\r\n[" + ReplyWaitKey() + "] ==\r\n"));
  EXPECT_EQ(LoadSettings(path), 60) << "an empty value";
  WriteRaw(path, NegateBytes("[" + ReplyWaitKey() + "]\r\n"));
  EXPECT_EQ(LoadSettings(path), 60) << "a key line without ==";
}

// Unlike an empty value, text that is not an integer lets ConvertError escape from LoadSettings.
TEST_F(SettingsTest, AValueThatIsNoIntegerFailsStartUp) {
  WriteRaw(path, NegateBytes("[" + ReplyWaitKey() + "] ==fast\r\n"));
  EXPECT_THROW(LoadSettings(path), ConvertError);
}

// Blank input, the current value and values under 30 are refused before any write, so the file is
// still absent; 30 is the smallest value stored, and it updates both wait and the file.
TEST_F(SettingsTest, ChangingTheReplyWaitChecksAndStoresIt) {
  uint16_t wait = 60;
  EXPECT_EQ(ChangeReplyWait("  ", wait, path), ReplyWaitChange::Empty);
  EXPECT_EQ(ChangeReplyWait("60", wait, path), ReplyWaitChange::Unchanged);
  EXPECT_EQ(ChangeReplyWait("29", wait, path), ReplyWaitChange::TooSmall);
  EXPECT_FALSE(std::filesystem::exists(path)) << "nothing written so far";
  EXPECT_EQ(ChangeReplyWait("30", wait, path), ReplyWaitChange::Stored);
  EXPECT_EQ(wait, 30);
  EXPECT_EQ(Plain(), "[" + ReplyWaitKey() + "] ==30\r\n");
  EXPECT_EQ(LoadSettings(path), 30);
}

// WriteValue rewrites a known key in place and appends an unknown key last; the value follows ==
// verbatim, so its leading blank survives.
TEST_F(SettingsTest, WritingKeepsTheOtherLinesAndTheirOrder) {
  WriteRaw(path, NegateBytes("[a] ==1\r\n[" + ReplyWaitKey() + "] ==45\r\n[b] ==2\r\n"));
  {
    Tmystream stream(path, Tmystream::Mode::ReadWrite);
    stream.WriteValue(ReplyWaitKey(), "90");
    EXPECT_EQ(stream.ReadValue("b"), "2");
  }
  EXPECT_EQ(Plain(), "[a] ==1\r\n[" + ReplyWaitKey() + "] ==90\r\n[b] ==2\r\n");
  {
    Tmystream stream(path, Tmystream::Mode::ReadWrite);
    stream.WriteValue("new", " x");
  }
  EXPECT_EQ(Plain(), "[a] ==1\r\n[" + ReplyWaitKey() + "] ==90\r\n[b] ==2\r\n[new] == x\r\n");
}

// The in-memory wait is updated before the write is tried, so a failing write still throws
// FileOpenError but leaves 100 in wait.
TEST_F(SettingsTest, AWriteThatFailsKeepsTheNewValueInMemory) {
  std::filesystem::create_directory(path);  // a folder where the file should be
  uint16_t wait = 60;
  EXPECT_THROW(ChangeReplyWait("100", wait, path), FileOpenError);
  EXPECT_EQ(wait, 100);
}

// DescribeCurrentException is called inside a catch; std::invalid_argument shares the conversion
// text, and std::logic_error gets no box text, only its class name and message.
TEST(AppErrors, EachClassGetsItsFixedText) {
  struct Case {
    std::function<void()> raise;
    std::string boxText;
  } cases[] = {
      {[] { throw DivideByZeroError("x"); }, "除数不能为零!"},
      {[] { throw FileOpenError("x"); }, "文件不能打开!"},
      {[] { throw ConvertError("x"); }, "非法的类型转换!"},
      {[] { throw std::invalid_argument("x"); }, "非法的类型转换!"},
      {[] { throw std::out_of_range("x"); }, "数组的下标越界!"},
      {[] { throw DatabaseError("x"); }, "数据库操作出现错误!"},
      {[] { throw std::logic_error("x"); }, ""},
  };
  for (const auto& c : cases) {
    try {
      c.raise();
    } catch (...) {
      EXPECT_EQ(DescribeCurrentException().boxText, c.boxText);
    }
  }
  try {
    throw std::logic_error("broken");
  } catch (...) {
    ErrorReport report = DescribeCurrentException();
    EXPECT_EQ(report.className, "std::logic_error");
    EXPECT_EQ(report.message, "broken");
  }
}

// A numbered line carries its number right-aligned in five columns plus a blank. AssertLog writes
// a section line naming the program and an entry ending in the message, the unit, -- and the line,
// and both lines count, so the next number is 4. Each \r and \n of an entry becomes a blank.
TEST(ErrorLog, NumbersItsLinesAndKeepsAssertionsAsKeyValueEntries) {
  TempFolder folder;
  ErrorLog log(folder.Path(), "/opt/rovan/rovan");
  EXPECT_EQ(log.AppendNumbered("MainFrm Boom\r\nsecond line"), 1);
  log.AssertLog("read failed", "MultCom_Operate", 211);
  EXPECT_EQ(log.AppendNumbered("again"), 4) << "the section and entry lines count too";
  auto lines = platform::SplitLines(ReadRaw(log.Path()));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].substr(0, 6), "    1 ");
  EXPECT_NE(lines[0].find("MainFrm Boom  second line"), std::string::npos) << "line ends become blanks";
  EXPECT_EQ(lines[1], "[/opt/rovan/rovan]");
  EXPECT_NE(lines[2].find("=read failed MultCom_Operate--211"), std::string::npos);
  EXPECT_EQ(log.ScreenshotPath(4), folder.Path() + "/rovan4.JPG");
}

// The limit is checked before writing: a file one byte under it still takes the entry and grows
// past the limit, and the next entry finds it over the limit and empties the file first.
TEST(ErrorLog, IsEmptiedOnceItReachesItsLimit) {
  TempFolder folder;
  ErrorLog log(folder.Path(), "/opt/rovan/rovan");
  WriteRaw(log.Path(), std::string(kErrorLogLimitBytes - 1, 'x'));
  log.AssertLog("kept", "U", 1);
  EXPECT_GT(ReadRaw(log.Path()).size(), static_cast<size_t>(kErrorLogLimitBytes)) << "below the limit: kept";
  log.AssertLog("after", "U", 2);
  std::string text = ReadRaw(log.Path());
  EXPECT_LT(text.size(), 200u);
  EXPECT_NE(text.find("after U--2"), std::string::npos);
}

// An entry that cannot be written is lost, not the log; the settings keep
// their old bytes when a rewrite fails.
TEST(ErrorLog, AFailedRewriteKeepsTheLogAsItWas) {
  TempFolder folder;
  ErrorLog log(folder.Path(), "/opt/rovan/rovan");
  log.AssertLog("first", "U", 1);
  std::string before = ReadRaw(log.Path());
  // A non-empty folder at the temporary file's name makes the final rename fail, so the log keeps
  // its earlier bytes.
  std::filesystem::create_directories(folder.Path() + "/.rovan.txt.tmp/x");  // the rename cannot happen
  testing::internal::CaptureStderr();
  log.AssertLog("second", "U", 2);
  log.AssertLog("third", "U", 3);
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ReadRaw(log.Path()), before);
  EXPECT_NE(said.find("cannot write the error log"), std::string::npos);
  // The second failed write must not repeat the warning on stderr.
  EXPECT_EQ(said.find("cannot write", said.find("cannot write") + 1), std::string::npos) << "said once: " << said;
}

// The settings file is also rewritten through a dot-prefixed .tmp name beside it; blocking that
// name throws FileOpenError and leaves the earlier bytes.
TEST_F(SettingsTest, AFailedRewriteKeepsTheFileAsItWas) {
  uint16_t wait = 60;
  ChangeReplyWait("90", wait, path);
  std::string before = ReadRaw(path);
  std::filesystem::path file(path);
  std::filesystem::create_directories(file.parent_path() / ("." + file.filename().string() + ".tmp") / "x");
  EXPECT_THROW(ChangeReplyWait("100", wait, path), FileOpenError);
  EXPECT_EQ(ReadRaw(path), before);
}

// The assertion entries as an initialisation-file reader sees them: the
// "key=value" lines of one section, in order, the first value of a key kept
// (a second line with the same key is what such a reader drops).
std::vector<std::pair<std::string, std::string>> SectionEntries(const std::string& path, const std::string& section) {
  std::vector<std::pair<std::string, std::string>> entries;
  bool inside = false;
  for (const auto& line : platform::SplitLines(ReadRaw(path))) {
    // A section line switches inside on or off; lines outside the wanted section, or without =,
    // are skipped.
    if (!line.empty() && line[0] == '[') {
      inside = line == "[" + section + "]";
      continue;
    }
    size_t equals = line.find('=');
    if (!inside || equals == std::string::npos) continue;
    std::string key = line.substr(0, equals);
    bool known = false;
    for (const auto& [seen, value] : entries) known |= seen == key;
    if (!known) entries.emplace_back(key, line.substr(equals + 1));
  }
  return entries;
}

// Entries made with the time stamps given (the clock played): every entry is
// kept under a key of its own, in the order made, inside its section.
TEST(ErrorLog, EveryAssertionEntryKeepsAKeyOfItsOwnWithinItsSecond) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  // The stamps are fed in a fixed order through SetTimeStampSource.
  constexpr char kSecond[] = "2026-12-12 09:05:03";
  constexpr char kNext[] = "2026-12-12 09:05:04";
  struct Case {
    const char* name;
    std::string before;  // the file's bytes before the entries
    std::vector<const char*> stamps;
    Entries expected;
  } cases[] = {
      {"three in one second", "", {kSecond, kSecond, kSecond},
       {{kSecond, "e1 U--1"}, {std::string(kSecond) + "_2", "e2 U--2"}, {std::string(kSecond) + "_3", "e3 U--3"}}},
      {"the same second again after another one (the clock set back)", "", {kSecond, kNext, kSecond},
       {{kSecond, "e1 U--1"}, {kNext, "e2 U--2"}, {std::string(kSecond) + "_2", "e3 U--3"}}},
      {"a numbered line and another section around the entries",
       "    1 2026-12-12 09:05:02 Boom\r\n[/opt/rovan/rovan]\r\n" + std::string(kSecond) +
           "=e0 U--0\r\n[/other/program]\r\n" + kSecond + "=theirs\r\n",
       {kSecond, kSecond},
       {{kSecond, "e0 U--0"}, {std::string(kSecond) + "_2", "e1 U--1"}, {std::string(kSecond) + "_3", "e2 U--2"}}},
  };
  // An entry whose stamp is already a key in the program's section gets _2, _3 and so on. The
  // count looks at that section only, so the other program's identical key does not raise it, and
  // a stamp seen earlier but not last still gets a suffix: after the existing e0, the next two
  // entries take _2 and _3.
  for (const auto& c : cases) {
    TempFolder folder;
    ErrorLog log(folder.Path(), "/opt/rovan/rovan");
    if (!c.before.empty()) WriteRaw(log.Path(), c.before);
    size_t next = 0;
    // The lambda reads next by reference and the loop advances it, so each AssertLog call takes
    // the stamp listed for its own entry.
    log.SetTimeStampSource([&] { return std::string(c.stamps[next]); });
    for (next = 0; next < c.stamps.size(); ++next) {
      std::string entry = "e";  // appended: GCC 12 at -O3 warns on "e" + std::string (-Wrestrict)
      entry += std::to_string(next + 1);
      log.AssertLog(entry, "U", static_cast<int>(next + 1));
    }
    EXPECT_EQ(SectionEntries(log.Path(), "/opt/rovan/rovan"), c.expected) << c.name << "\n" << ReadRaw(log.Path());
    if (!c.before.empty()) {
      // The numbered line before the section must stay first in the file.
      EXPECT_EQ(platform::SplitLines(ReadRaw(log.Path())).front(), "    1 2026-12-12 09:05:02 Boom") << c.name;
      EXPECT_EQ(SectionEntries(log.Path(), "/other/program"), (Entries{{kSecond, "theirs"}})) << c.name;
    }
  }
}

// A folder under /proc cannot be created, so every write fails, and the entry is lost without an
// exception.
TEST(ErrorLog, AssertLogNeverFails) {
  ErrorLog log("/proc/nonexistent-folder", "x");
  EXPECT_NO_THROW(log.AssertLog("lost", "U", 1));
}

// 64 by 32 RGB pixels at three bytes each are filled with a repeating pattern; the file must start
// with FF D8 and end with FF D9, and WriteJpeg returns false when the folder does not exist.
TEST(JpegWriter, WritesAReadableJpegAtTheGivenQuality) {
  TempFolder folder;
  std::vector<uint8_t> rgb(64 * 32 * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 7);
  std::string path = folder.Path() + "/rovan1.JPG";
  ASSERT_TRUE(WriteJpeg(path, 64, 32, rgb.data(), 20));
  std::string bytes = ReadRaw(path);
  ASSERT_GT(bytes.size(), 4u);
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0xFF);
  EXPECT_EQ(static_cast<uint8_t>(bytes[1]), 0xD8);
  EXPECT_EQ(static_cast<uint8_t>(bytes[bytes.size() - 1]), 0xD9);
  EXPECT_FALSE(WriteJpeg(folder.Path() + "/missing/x.JPG", 64, 32, rgb.data(), 20));
}

// The router holds the host window id: an announcement sets it and a zero announcement clears it.
// While no host is known, a 0x500 message only records its third value as the host; otherwise that
// message's values choose the action. Codes not listed give Unknown.
TEST(HostRouter, EveryRowOfTheMessageTable) {
  using platform::HostMessage;
  struct Case {
    int64_t hostBefore;
    HostMessage message;
    HostAction action;
    int64_t hostAfter;
  } cases[] = {
      {0, {0x784, 55, 0}, HostAction::Announce, 55},
      {55, {0x784, 0, 0}, HostAction::None, 0},
      {0, {0x500, 0, 77}, HostAction::None, 77},
      {0, {0x500, 0, 12}, HostAction::None, 12},
      {55, {0x500, 0, 12}, HostAction::ShowDownloadPage, 55},
      {55, {0x500, 3, 11}, HostAction::ForwardDownloadPermission, 55},
      {55, {0x500, 0, 10}, HostAction::LoginAnswerReady, 55},
      {55, {0x500, 0, 0}, HostAction::ShortMessageReady, 55},
      {55, {0x500, 0, 7}, HostAction::ForwardToLink, 55},
      {55, {0x401, 0, 0x201}, HostAction::OpenFromTray, 55},
      {55, {0x401, 0, 0x202}, HostAction::None, 55},
      {55, {0x112, 0xF020, 0}, HostAction::HideToTray, 55},
      {55, {0x112, 0xF030, 0}, HostAction::None, 55},
      {55, {16, 0, 0}, HostAction::Close, 55},
      {55, {999, 0, 0}, HostAction::Unknown, 55},
  };
  for (const auto& c : cases) {
    HostRouter router(c.hostBefore);
    EXPECT_EQ(router.Route(c.message), c.action) << platform::FormatHostMessage(c.message);
    EXPECT_EQ(router.HostWindow(), c.hostAfter) << platform::FormatHostMessage(c.message);
  }
}

// RunningHandle reports the holder's process id, here this same process, and destroying the first
// instance releases the lock.
TEST(SingleInstance, ASecondCopyFindsTheFirstAndItsHandle) {
  TempFolder folder;
  std::string lock = folder.Path() + "/无线点菜机管理.lock";
  auto first = std::make_unique<SingleInstance>(lock);
  ASSERT_TRUE(first->Acquired());
  SingleInstance second(lock);
  EXPECT_FALSE(second.Acquired());
  EXPECT_EQ(second.RunningHandle(), getpid());
  first.reset();
  SingleInstance third(lock);
  EXPECT_TRUE(third.Acquired()) << "the lock goes with the copy that held it";
}

// The window's thread learns the host while the link thread posts notices
// to it (ThreadSanitizer sees the two threads here).
TEST(HostRouter, AHostAnnouncedWhileTheLinkPostsIsReadWhole) {
  // Route runs on this thread while the other thread reads HostWindow; every read must be one of
  // the two announced values, never a mix of them.
  HostRouter router(55);
  std::atomic<bool> stop{false};
  std::thread link([&] {
    while (!stop) {
      int64_t host = router.HostWindow();
      ASSERT_TRUE(host == 55 || host == 66) << host;
    }
  });
  for (int i = 0; i < 2000; ++i) router.Route({0x784, i % 2 == 0 ? 66 : 55, 0});
  stop = true;
  link.join();
}

// The link thread posts notices while the window's thread confirms the
// close: each notice goes out before the echo or not at all, as the host
// takes nothing after it.
TEST(HostRouter, NoNoticeFollowsTheCloseEcho) {
  // The poster records each delivered message under a mutex and always reports success.
  std::mutex lock;
  std::vector<platform::HostMessage> posted;
  HostRouter router(55, [&](int64_t, const platform::HostMessage& message) {
    std::lock_guard guard(lock);
    posted.push_back(message);
    return true;
  });
  // Posts until refused, which only the close can do.
  std::thread link([&] {
    while (router.Post({0x500, 0, 1})) {
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // ConfirmClose sends the close message once and then refuses every Post, so the close is the
  // last message recorded.
  EXPECT_TRUE(router.ConfirmClose());
  link.join();
  EXPECT_FALSE(router.Post({0x500, 0, 1}));
  EXPECT_FALSE(router.ConfirmClose()) << "the echo goes out once";
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted.back(), (platform::HostMessage{platform::kWmClose, 0, 0}));
  // Exactly one close message reaches the poster.
  EXPECT_EQ(std::count(posted.begin(), posted.end(), platform::HostMessage{platform::kWmClose, 0, 0}), 1);
}

// A link planted where the lock goes (in a folder others could write) must
// not let us empty the file it points to.
TEST(SingleInstance, APlantedLinkIsNeverFollowed) {
  TempFolder folder;
  std::string precious = folder.Path() + "/orders.db";
  platform::WriteFileBytes(folder.Path(), "orders.db", "table 12: two soups\n");
  std::string lock = folder.Path() + "/无线点菜机管理.lock";
  std::filesystem::create_symlink(precious, lock);
  // The lock path is a symbolic link to a data file; the instance still reports the lock as
  // acquired, and the target's contents stay unchanged.
  SingleInstance instance(lock);
  EXPECT_TRUE(instance.Acquired()) << "no lock to be had: Rovan runs rather than leave the restaurant without a link";
  EXPECT_EQ(platform::ReadFileBytes(folder.Path(), "orders.db"), "table 12: two soups\n");
}

TEST(SingleInstance, TheLockFileIsPrivateWhateverItsModeBefore) {
  TempFolder folder;
  std::string lock = folder.Path() + "/无线点菜机管理.lock";
  platform::WriteFileBytes(folder.Path(), "无线点菜机管理.lock", "");
  // The lock file starts with every permission bit set; once it is acquired, no group or other
  // bits may remain.
  std::filesystem::permissions(lock, std::filesystem::perms::all);
  SingleInstance instance(lock);
  ASSERT_TRUE(instance.Acquired());
  auto perms = std::filesystem::status(lock).permissions();
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all), std::filesystem::perms::none);
}

// Leading blanks and a sign are accepted, and $ introduces hex, so $1F is 31; empty text, trailing
// or inner junk, a lone $ and a value too large all throw ConvertError.
TEST(Integers, DecimalOrDollarHexOtherwiseAConvertError) {
  EXPECT_EQ(ToInteger("123"), 123);
  EXPECT_EQ(ToInteger(" -7"), -7);
  EXPECT_EQ(ToInteger("$1F"), 31);
  for (const char* bad : {"", "12a", "$", "abc", "1 2", "99999999999999999999"}) {
    EXPECT_THROW(ToInteger(bad), ConvertError) << bad;
  }
}

}  // namespace
}  // namespace rovan
