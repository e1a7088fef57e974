#pragma once
// What the link asks of the rest of the program. The window side implements
// these with queued or blocking calls to the main thread; tests record them.
#include <string>

namespace rovan {

class ILinkUi {
 public:
  virtual ~ILinkUi() = default;
  // An operator-facing message box (line open and set-up failures).
  virtual void ShowMessage(const std::string& text, const std::string& caption) = 0;
  // One frame sent ("Tx...") or checked ("Rx...") for the traffic log.
  virtual void LogFrame(const std::string& bytes, const std::string& label) = 0;
  // An error caught on the link thread: the link goes on.
  virtual void AssertLog(const std::string& message, const std::string& unit, int line) = 0;
  // Copies terminal fields into the monitoring list; the link waits for it.
  virtual void RefreshTerminalList() = 0;
  // The answer delay of a test or download reply, in ms.
  virtual void ShowModeInterval(double ms) = 0;
  // A line was lost (`working` false) or works again.
  virtual void ShowLineState(const std::string& /*portName*/, bool /*working*/) {}
};

// Does nothing: for tools that run the link without a window.
class SilentLinkUi : public ILinkUi {
 public:
  void ShowMessage(const std::string&, const std::string&) override {}
  void LogFrame(const std::string&, const std::string&) override {}
  void AssertLog(const std::string&, const std::string&, int) override {}
  void RefreshTerminalList() override {}
  void ShowModeInterval(double) override {}
};

}  // namespace rovan
