#include "rovan/link/link_test.h"

namespace rovan {

void LinkTestRun::SetTerminals(std::vector<int> terminals) {
  std::lock_guard guard(lock_);
  terminals_ = std::move(terminals);
}

bool LinkTestRun::RunTestPass(TReadThread& link) {
  std::vector<int> terminals;
  {
    std::lock_guard guard(lock_);
    terminals = terminals_;
  }
  if (terminals.empty()) return false;
  // A stop takes effect after the pass: every chosen terminal gets its frame.
  for (int terminal : terminals) {
    link.progress.Bump();
    link.Clock().SleepMs(kBeforeTestFrameMs);
    int code = TestOne(link, static_cast<uint8_t>(terminal));
    view_.CountTestResult(terminal, code);
  }
  return true;
}

int LinkTestRun::TestOne(TReadThread& link, uint8_t terminal) {
  uint8_t sequence = link.TestSequenceCounter().Next();
  PortPool& pool = link.Pool();
  // Bytes still queued (the reply to the last poll before the test began)
  // cannot answer this frame.
  pool.PurgeModeInput();
  pool.SendModeFrame(TestFrame(terminal, sequence));
  return EvalTestReply(link, terminal, pool.ReceiveModeFrame(), sequence);
}

int LinkTestRun::EvalTestReply(TReadThread& link, uint8_t terminal, const std::string& reply, uint8_t sequence) {
  if (reply.empty()) {
    link.Ui().LogFrame(reply, "Rx");
    return kTestTimeOut;
  }
  if (reply.size() > 10) {
    link.Ui().LogFrame(reply, "Rx");
    return ValidateTestEcho(terminal, reply, sequence) ? kEchoIntact : kEchoDamaged;
  }
  return ParseFrame(terminal, reply).accepted ? kShortAccepted : kShortRejected;
}

}  // namespace rovan
