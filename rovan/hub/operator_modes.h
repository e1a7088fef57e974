#pragma once
// What the link runs in place of polling when the operator asks for it:
// the download (and its end-of-download update in the main thread).
#include <functional>

#include "rovan/download/download_run.h"
#include "rovan/link/read_thread.h"

namespace rovan {

class OperatorModes final : public ILinkModes {
 public:
  OperatorModes(DownloadRun& download, std::function<void()> downloadFinished)
      : download_(download), downloadFinished_(std::move(downloadFinished)) {}
  bool RunTestPass(TReadThread&) override { return false; }
  void RunDownload(TReadThread& link) override { download_.Run(link); }
  void DownloadFinished() override { downloadFinished_(); }

 private:
  DownloadRun& download_;
  std::function<void()> downloadFinished_;
};

}  // namespace rovan
