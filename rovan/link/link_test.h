#pragma once
// The link test on the link thread: test frames to the chosen terminals of
// the mode line in turn, each reply judged and counted in the window.
#include <mutex>
#include <string>
#include <vector>

#include "rovan/link/read_thread.h"

namespace rovan {

// Judgement of a test exchange.
enum TestResult : int {
  kEchoIntact = 5,    // the frame came back intact
  kShortAccepted = 6,  // a short reply: the frame was damaged on its way out
  kEchoDamaged = 9,
  kShortRejected = 10,  // a damaged short reply: both ways
  kTestTimeOut = 17,
};

// Where each result goes; called on the link thread, handed to the main
// thread without waiting.
class ITestView {
 public:
  virtual ~ITestView() = default;
  virtual void CountTestResult(int terminal, int code) = 0;
};

inline constexpr double kBeforeTestFrameMs = 1;

class LinkTestRun {
 public:
  explicit LinkTestRun(ITestView& view) : view_(view) {}
  // Main thread: the selected terminals, in tree order.
  void SetTerminals(std::vector<int> terminals);
  // One pass over the selected terminals; false when none is selected.
  bool RunTestPass(TReadThread& link);
  int TestOne(TReadThread& link, uint8_t terminal);
  static int EvalTestReply(TReadThread& link, uint8_t terminal, const std::string& reply, uint8_t sequence);

 private:
  ITestView& view_;
  std::mutex lock_;
  std::vector<int> terminals_;
};

}  // namespace rovan
