// Capture files on disk: a name planted in a shared folder (a symbolic link,
// a hard link, another user's file) is never written through, also when the
// capture rotates onto it, and a disk that refuses a write ends the capture
// with one report, the file holding exactly what the capture counts as
// recorded, in whole blocks.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/capture/capture_session.h"
#include "platform/capture/capture_switch.h"
#include "platform/capture/link_types.h"
#include "tests/support/temp_folder.h"
#include "tools/capture/pcapng_reader.h"

namespace platform::capture {
namespace {

// Reads the file as raw bytes. A name that cannot be opened reads as an empty string, so a
// dangling symbolic link gives "" as its contents before and after the capture.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream truncates the file and closes at the end of the statement, so the text is
// on disk before the next line runs.
void WriteWhole(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Ten files are kept in every test. The first-name and rename tests pass a limit of 0, and the
// rotation test passes 1000 so that its 60 chunks spread over several files.
CaptureSettings Settings(const std::string& first, uint64_t limit) {
  CaptureSettings settings;
  settings.firstFile = first;
  settings.fileLimitBytes = limit;
  settings.filesKept = 10;
  settings.application = "test";
  return settings;
}

// The chunks with bytes in a capture file, as "line:bytes".
std::vector<std::string> Recorded(const std::string& path) {
  // EXPECT rather than ASSERT, so the chunks read so far are still returned and compared when the
  // file has an error.
  auto file = tools::capture::ReadCaptureFile(path);
  EXPECT_TRUE(file.error.empty()) << file.error;
  std::vector<std::string> chunks;
  for (const auto& chunk : file.chunks) {
    // Chunks without bytes are left out, so only sent or received data takes part in the
    // comparisons.
    if (!chunk.bytes.empty()) chunks.push_back(chunk.line + ":" + chunk.bytes);
  }
  return chunks;
}

// One way of occupying the capture's first name. When `starts` is true, Start must succeed and
// record; when it is false, Start must fail with `refusal` in its error.
struct Planting {
  const char* what;
  // Puts something under `name`; `victim` is a file of ours elsewhere.
  std::function<void(const std::string& name, const std::string& victim, const std::string& folder)> plant;
  bool starts;          // the capture starts afresh under the name
  const char* refusal;  // otherwise, what its error says
  bool needsRoot = false;
};

TEST(CaptureFileNames, APlantedNameIsNeverWrittenThrough) {
  // The rows differ in whether Start may take the name over. The two symbolic links and the other
  // user's file are refused. The hard link and our own old file are started afresh.
  const Planting plantings[] = {
      {"a symbolic link to another file",
       [](const std::string& name, const std::string& victim, const std::string&) {
         ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0);
       },
       false, "is a symbolic link"},
      {"a symbolic link to a name not yet taken",
       [](const std::string& name, const std::string&, const std::string& folder) {
         ASSERT_EQ(symlink((folder + "/made-through-the-link").c_str(), name.c_str()), 0);
       },
       false, "is a symbolic link"},
      {"a file of another user",
       [](const std::string& name, const std::string&, const std::string&) {
         WriteWhole(name, "theirs");
         ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0);
       },
       false, "not a capture file of this user", true},
      {"a hard link to another file of ours",
       [](const std::string& name, const std::string& victim, const std::string&) {
         ASSERT_EQ(link(victim.c_str(), name.c_str()), 0);
       },
       true, ""},
      {"an earlier capture file of ours",
       [](const std::string& name, const std::string&, const std::string&) { WriteWhole(name, "old capture"); },
       true, ""},
  };
  for (const Planting& planting : plantings) {
    SCOPED_TRACE(planting.what);
    // Only root can give a file to another uid, so that row is skipped otherwise. Each row gets
    // its own fresh folder.
    if (planting.needsRoot && geteuid() != 0) continue;  // only root can give a file away
    testing_support::TempFolder folder;
    std::string name = folder.Path() + "/line.pcapng";
    std::string victim = folder.Path() + "/victim";
    WriteWhole(victim, "precious");
    planting.plant(name, victim, folder.Path());
    // Read after planting, so a refusal must leave the name's contents byte for byte as they were.
    std::string before = ReadWhole(name);
    std::string error;
    auto session = CaptureSession::Start(Settings(name, 0), nullptr, error);
    if (planting.starts) {
      ASSERT_TRUE(session) << error;
      session->Tap("Com1", kRovanLinkType, "")->Sent("poll");
      session->Close();
      // Starting afresh must give a plain file under the name. Together with the check on `victim`
      // below, this shows the hard link was replaced rather than written into the inode it shares.
      EXPECT_FALSE(std::filesystem::is_symlink(name));
      EXPECT_EQ(Recorded(name), std::vector<std::string>{"Com1:poll"});
    } else {
      EXPECT_FALSE(session) << "a capture into what stood there";
      EXPECT_NE(error.find(name), std::string::npos) << error;
      EXPECT_NE(error.find(planting.refusal), std::string::npos) << error;
      EXPECT_TRUE(ReadWhole(name) == before) << "written into what stood there";
    }
    EXPECT_TRUE(ReadWhole(victim) == "precious") << "written through the name";
    // The dangling link's target must not have been created by opening through the link.
    EXPECT_FALSE(std::filesystem::exists(folder.Path() + "/made-through-the-link"));
  }
}

// The second name is taken by a link before the capture starts, so the first rotation meets it.
// The capture must skip to the third name, keep every chunk in order and report the skip exactly
// once.
TEST(CaptureFileNames, ARotatedNameTakenByALinkIsPassedOverAndNothingIsLost) {
  testing_support::TempFolder folder;
  std::string first = folder.Path() + "/line.pcapng";
  std::string victim = folder.Path() + "/victim";
  WriteWhole(victim, "precious");
  ASSERT_EQ(symlink(victim.c_str(), RotatedName(first, 1).c_str()), 0);
  std::mutex lock;
  std::vector<std::string> said;
  std::string error;
  auto session = CaptureSession::Start(
      Settings(first, 1000),
      [&](const std::string& text) {
        std::lock_guard guard(lock);
        said.push_back(text);
      },
      error);
  ASSERT_TRUE(session) << error;
  auto tap = session->Tap("Com1", kRovanLinkType, "");
  std::vector<std::string> sent;
  for (int i = 0; i < 60; ++i) {
    sent.push_back("Com1:chunk-" + std::to_string(i));
    tap->Sent("chunk-" + std::to_string(i));
    // Pauses 15 ms at i = 0, 10, …, 50, six times in all, so that writing interleaves with
    // sending.
    if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  session->Close();
  EXPECT_EQ(session->Totals().chunks, 60u);
  EXPECT_EQ(session->Totals().dropped, 0u);

  EXPECT_TRUE(ReadWhole(victim) == "precious") << "written through the link";
  EXPECT_TRUE(std::filesystem::is_symlink(RotatedName(first, 1)));
  ASSERT_TRUE(std::filesystem::exists(RotatedName(first, 2))) << "the capture went on in the next name";
  std::vector<std::string> recorded = Recorded(first);
  // Collects the rotated files from index 2 up to the first index that does not exist.
  // Concatenated after the first file, they must equal the sent list exactly.
  for (int index = 2; std::filesystem::exists(RotatedName(first, index)); ++index) {
    for (auto& chunk : Recorded(RotatedName(first, index))) recorded.push_back(chunk);
  }
  EXPECT_EQ(recorded, sent);
  std::lock_guard guard(lock);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find(RotatedName(first, 1) + ": is a symbolic link"), std::string::npos) << said[0];
}

// A file size limit stands in for a full disk: the write that crosses it
// goes out in part, the next ones fail (EFBIG).
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored first, so a write past the limit returns EFBIG instead of killing the test
  // process. The limit holds for the whole process until the destructor restores the old one and
  // the default signal action.
  explicit FileSizeLimit(rlim_t bytes) {
    signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &before_);
    rlimit limited = before_;
    limited.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &before_);
    signal(SIGXFSZ, SIG_DFL);
  }

 private:
  rlimit before_{};
};

TEST(CaptureDisk, ARefusedWriteEndsTheCaptureAndTheFileHoldsWhatWasCounted) {
  testing_support::TempFolder folder;
  std::string path = folder.Path() + "/full.pcapng";
  std::mutex lock;
  std::vector<std::string> said;
  auto capture = std::make_shared<CaptureSwitch>([&](const std::string& text) {
    std::lock_guard guard(lock);
    said.push_back(text);
  });
  auto line = capture->Tap("Com1", kRovanLinkType, "");
  CaptureTotals totals;
  {
    // Every file write in the process is capped at 3001 bytes while `full` lives.
    FileSizeLimit full(3001);  // no block ends exactly there
    std::string error;
    ASSERT_TRUE(capture->Start(Settings(path, 0), error)) << error;
    auto reported = [&] {
      std::lock_guard guard(lock);
      return !said.empty();
    };
    // Sends at most 2000 chunks and stops as soon as a report arrives. After that it waits up to
    // 500 × 10 ms = 5 s for the report.
    for (int i = 0; i < 2000 && !reported(); ++i) {
      line->Sent("chunk-" + std::to_string(1000 + i));
      if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (int wait = 0; wait < 500 && !reported(); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(reported()) << "the refused write is said";
    EXPECT_FALSE(capture->Active()) << "the capture says it stopped; the lines no longer record";
    // Totals are taken before Stop, so the count can be compared with what the file actually
    // holds.
    totals = capture->Totals();
    capture->Stop();
    // The switch is destroyed inside the block, so its final write and close still happen under
    // the size limit. Even then the file must end with a whole block.
    capture.reset();  // writes out and closes
  }
  std::lock_guard guard(lock);
  ASSERT_EQ(said.size(), 1u);
  // The one report names the file and the EFBIG message after "capture stopped: ".
  EXPECT_TRUE(said[0].starts_with("capture stopped: " + path + ": " + std::strerror(EFBIG))) << said[0];

  auto file = tools::capture::ReadCaptureFile(path);
  EXPECT_TRUE(file.error.empty()) << "the file ends with a whole block: " << file.error;
  uint64_t packets = 0;
  // Counts only the chunks with bytes, which must match the chunks the capture counted as
  // recorded.
  for (const auto& chunk : file.chunks) packets += chunk.bytes.empty() ? 0 : 1;
  EXPECT_GT(packets, 0u);
  EXPECT_EQ(totals.chunks, packets) << "counted as recorded only what the file holds";
}

}  // namespace
}  // namespace platform::capture
