#pragma once
// What the link runs in place of polling when the operator asks for it:
// the link test's passes, the download and its end-of-download update in
// the main thread.
#include <functional>

#include "rovan/download/download_run.h"
#include "rovan/link/link_test.h"
#include "rovan/link/read_thread.h"

namespace rovan {

class OperatorModes final : public ILinkModes {
 public:
  OperatorModes(LinkTestRun& test, DownloadRun& download, std::function<void()> downloadFinished)
      : test_(test), download_(download), downloadFinished_(std::move(downloadFinished)) {}
  bool RunTestPass(TReadThread& link) override { return test_.RunTestPass(link); }
  void RunDownload(TReadThread& link) override { download_.Run(link); }
  void DownloadFinished() override { downloadFinished_(); }

 private:
  LinkTestRun& test_;
  DownloadRun& download_;
  std::function<void()> downloadFinished_;
};

}  // namespace rovan
