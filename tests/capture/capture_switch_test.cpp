// Capture started and stopped while a line runs (the monitoring pages'
// button): a line opened before the capture is recorded once it starts,
// nothing while it is off, each start goes to a file of its own, and
// stopping never loses what was queued.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/capture/capture_button.h"
#include "platform/capture/capture_switch.h"
#include "platform/capture/link_types.h"
#include "tests/support/temp_folder.h"
#include "tools/capture/pcapng_reader.h"

namespace platform::capture {
namespace {

std::vector<std::string> RecordedBytes(const std::string& path) {
  auto file = tools::capture::ReadCaptureFile(path);
  EXPECT_TRUE(file.error.empty()) << path << ": " << file.error;
  std::vector<std::string> bytes;
  for (const auto& chunk : file.chunks) {
    if (!chunk.bytes.empty()) bytes.push_back(chunk.line + ":" + chunk.bytes);
  }
  return bytes;
}

TEST(CaptureSwitch, RecordsOnlyWhileOnEachStartIntoItsOwnFile) {
  testing_support::TempFolder folder;
  std::string first, second;
  {
    auto capture = std::make_shared<CaptureSwitch>(nullptr);
    auto line = capture->Tap("Com1", kRovanLinkType, "");  // the line opens before any capture
    EXPECT_FALSE(line->Active());
    line->Sent("before");
    std::string error;
    CaptureSettings settings = CaptureSettingsForButton("RD_TEST_NONE", "rovan", folder.Path(), error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_TRUE(capture->Start(settings, error)) << error;
    EXPECT_TRUE(line->Active());
    line->Sent("poll-1");
    line->Received("reply-1");
    first = capture->Stop();
    EXPECT_EQ(first, settings.firstFile);
    line->Sent("while-off");
    EXPECT_EQ(capture->Stop(), "") << "a second stop has nothing to end";

    // Started again within the same second: a new file, not the first one again.
    settings = CaptureSettingsForButton("RD_TEST_NONE", "rovan", folder.Path(), error);
    ASSERT_TRUE(capture->Start(settings, error)) << error;
    second = capture->CurrentFile();
    EXPECT_NE(second, first);
    line->Sent("poll-2");
    // The switch goes while running, as at the program's end: written out.
  }
  EXPECT_EQ(RecordedBytes(first), (std::vector<std::string>{"Com1:poll-1", "Com1:reply-1"}));
  EXPECT_EQ(RecordedBytes(second), (std::vector<std::string>{"Com1:poll-2"}));
}

QApplication& App() {
  static int argc = 1;
  static char name[] = "capture_tests";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication app(argc, argv);
  return app;
}

TEST(CaptureButton, StartsIntoTheNamedFolderAndStopsAgain) {
  App();
  testing_support::TempFolder folder;
  std::string named = folder.Path() + "/field/trace.pcapng";  // a file named: its folder is used
  std::filesystem::create_directories(folder.Path() + "/field");
  setenv("RD_BUTTON_CAPTURE", named.c_str(), 1);
  auto capture = std::make_shared<CaptureSwitch>(nullptr);
  std::vector<std::string> reported;
  CaptureButton button;
  EXPECT_FALSE(button.isEnabled()) << "nothing to switch before the program attaches its capture";
  button.Attach({capture, "RD_BUTTON", "rovan", folder.Path() + "/Capture",
                 [&](const std::string& text) { reported.push_back(text); }});
  EXPECT_EQ(button.text().toStdString(), "开始录制");

  button.click();
  ASSERT_TRUE(capture->Active());
  EXPECT_EQ(button.text().toStdString(), "停止录制");
  std::string file = capture->CurrentFile();
  EXPECT_EQ(std::filesystem::path(file).parent_path(), std::filesystem::path(folder.Path() + "/field"));
  EXPECT_TRUE(button.toolTip().toStdString().find(file) != std::string::npos);

  button.click();
  EXPECT_FALSE(capture->Active());
  EXPECT_EQ(button.text().toStdString(), "开始录制");
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0], "capturing every line into " + file);
  EXPECT_EQ(reported[1], "capture stopped by the operator: " + file);

  // A folder that cannot be made: said, and the button stays as it was.
  unsetenv("RD_BUTTON_CAPTURE");
  button.Attach({capture, "RD_BUTTON", "rovan", "/proc/no-such/Capture",
                 [&](const std::string& text) { reported.push_back(text); }});
  button.click();
  EXPECT_FALSE(capture->Active());
  EXPECT_EQ(button.text().toStdString(), "开始录制");
  EXPECT_TRUE(reported.back().starts_with("capture not started: ")) << reported.back();
}

}  // namespace
}  // namespace platform::capture
