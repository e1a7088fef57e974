/*
 * Lets the link test page start and stop a test and change the reply wait. It acts on the link
 * thread and on a reply-wait value that it holds by reference and shares with its owner.
 */
#pragma once
// The link test page's hold on the link and on the reply-wait setting.
#include <string>

#include "rovan/hub/app_errors.h"
#include "rovan/hub/settings_file.h"
#include "rovan/hub/test_page.h"
#include "rovan/link/link_test.h"
#include "rovan/link/read_thread.h"

namespace rovan {

class LinkTestControl final : public ITestLink {
 public:
  LinkTestControl(TReadThread& link, LinkTestRun& run, uint16_t& setting, std::string settingsPath)
      : link_(link), run_(run), setting_(setting), settingsPath_(std::move(settingsPath)) {}
  LinkModeValue Mode() const override { return link_.LinkMode(); }
  void StartTest(const std::string& line, std::vector<int> terminals) override {
    // The terminals and the line are set before the mode turns to Test and the link is unpaused,
    // so they are already in place when the test begins.
    run_.SetTerminals(std::move(terminals));
    link_.Pool().SetModePortName(line);
    link_.SetLinkMode(LinkModeValue::Test);
    link_.SetPaused(false);
  }
  void StopTest() override { link_.SetLinkMode(LinkModeValue::Normal); }
  // ChangeReplyWait updates setting_ before writing the file, so the link gets the new value both
  // when it is stored and when the write throws. A ConvertError leaves both unchanged and passes
  // on.
  ReplyWaitChange StoreReplyWait(const std::string& text) override {
    try {
      ReplyWaitChange change = ChangeReplyWait(text, setting_, settingsPath_);
      if (change == ReplyWaitChange::Stored) link_.SetSettingReplyWait(setting_);
      return change;
    } catch (const FileOpenError&) {
      // The new value holds even when the file cannot be written.
      link_.SetSettingReplyWait(setting_);
      throw;
    }
  }
  int ReplyWait() const override { return setting_; }

 private:
  TReadThread& link_;
  LinkTestRun& run_;
  uint16_t& setting_;
  std::string settingsPath_;
};

}  // namespace rovan
