#pragma once
// The monitoring pages' capture button: starts recording every line into a
// new capture file and stops it again. Its tip names the file, and what it
// did goes to the program's log, so the engineer knows where to look.
#include <QPushButton>
#include <functional>
#include <memory>
#include <string>

#include "platform/capture/capture_switch.h"

namespace platform::capture {

struct CaptureButtonSetup {
  std::shared_ptr<CaptureSwitch> capture;
  std::string prefix;         // of the environment variables: "ROVAN"
  std::string program;        // in the file names: "rovan"
  std::string defaultFolder;  // when <PREFIX>_CAPTURE names none
  std::function<void(const std::string&)> report;
};

class CaptureButton : public QPushButton {
  Q_OBJECT

 public:
  explicit CaptureButton(QWidget* parent = nullptr);
  void Attach(CaptureButtonSetup setup);
  // Starts a capture when none runs, stops the running one otherwise.
  void Toggle();
  // Caption and tip from the switch (a capture the environment started shows
  // as running, one the disk ended as stopped); also every second.
  void ShowState();

 private:
  CaptureButtonSetup setup_;
};

}  // namespace platform::capture
