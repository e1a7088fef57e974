/*
 * A Qt push button that turns a shared capture switch on and off and reports each outcome through
 * an optional callback. It redraws its caption, enabled state and tooltip from the switch after
 * each click, on Attach and once a second. The timed redraw makes captures started or ended
 * elsewhere show up on the button.
 */
#include "platform/capture/capture_button.h"

#include <QTimer>

namespace platform::capture {

namespace {
// A capture the disk ended shows as stopped within this.
constexpr int kStateRefreshMs = 1000;
}  // namespace

CaptureButton::CaptureButton(QWidget* parent) : QPushButton(parent) {
  setObjectName("sbCapture");
  setMinimumWidth(90);
  connect(this, &QPushButton::clicked, this, [this] { Toggle(); });
  auto* refresh = new QTimer(this);
  connect(refresh, &QTimer::timeout, this, [this] { ShowState(); });
  // Polling lets a capture that ended by itself show as stopped within a second.
  refresh->start(kStateRefreshMs);
  ShowState();
}

void CaptureButton::Attach(CaptureButtonSetup setup) {
  setup_ = std::move(setup);
  ShowState();
}

void CaptureButton::Toggle() {
  // Until Attach supplies a switch, clicks do nothing; ShowState also keeps the button disabled
  // then.
  if (!setup_.capture) return;
  auto report = [this](const std::string& text) {
    if (setup_.report) setup_.report(text);
  };
  if (setup_.capture->Active()) {
    std::string file = setup_.capture->Stop();
    report("capture stopped by the operator: " + file);
  } else {
    std::string error;
    CaptureSettings settings =
        CaptureSettingsForButton(setup_.prefix, setup_.program, setup_.defaultFolder, error);
    // A settings error skips Start, so the report carries that error instead.
    if (error.empty() && setup_.capture->Start(settings, error)) {
      report("capturing every line into " + settings.firstFile);
    } else {
      report("capture not started: " + error);
    }
  }
  ShowState();
}

void CaptureButton::ShowState() {
  bool running = setup_.capture && setup_.capture->Active();
  // The caption and tooltip follow the switch: the first string of each pair shows while a capture
  // runs.
  setText(QString::fromUtf8(running ? "停止录制" : "开始录制"));
  setEnabled(setup_.capture != nullptr);
  setToolTip(running ? QString::fromUtf8("正在录制线路数据到 ") + QString::fromStdString(setup_.capture->CurrentFile())
                     : QString::fromUtf8("把每条线路收发的数据录制到抓包文件 (pcapng)"));
}

}  // namespace platform::capture
