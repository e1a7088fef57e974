#pragma once
// The download page's hold on the link: the run's choice, the line and
// LinkMode 2, all set from the main thread.
#include "rovan/download/download_page.h"
#include "rovan/download/download_run.h"
#include "rovan/link/read_thread.h"

namespace rovan {

class LinkDownloadControl final : public IDownloadLink {
 public:
  LinkDownloadControl(TReadThread& link, DownloadRun& run) : link_(link), run_(run) {}
  bool TestRunning() const override { return link_.LinkMode() == LinkModeValue::Test; }
  void StartDownload(const std::string& line, std::vector<int> terminals, const TableFlags& tables) override {
    run_.Prepare(std::move(terminals), tables);
    link_.Pool().SetModePortName(line);
    link_.SetLinkMode(LinkModeValue::Download);
    // A link the monitoring view paused would never start the download.
    link_.SetPaused(false);
  }
  void StopDownload() override { run_.Stop(); }
  uint8_t RunFlag() const override { return run_.RunFlag(); }

 private:
  TReadThread& link_;
  DownloadRun& run_;
};

}  // namespace rovan
