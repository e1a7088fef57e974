/*
 * Builds the base-station tab and drives its two exchanges with the station over the raw line,
 * both paced by Qt timers. Configure pauses polling and sends the config-mode command. ConfigTick
 * then watches the shared ackFlag until the station answers or the ticks run out, and
 * EndConfiguration restores polling and the button. RefreshStations pauses polling for its own
 * reason, and WriteQuery chains itself through a begin frame, one query per station number and an
 * end frame. The answers are appended through AddStationInfo, and the event filter feeds the
 * hidden channel extension.
 */
#include "dorvik/ui/station_tab.h"

#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "dorvik/station/station_frames.h"

namespace dorvik {

std::optional<int> ParseChannel(const QString& text) {
  bool ok = false;
  // The text is read in base 16, so "A" gives 10, while "G" or "10" (16) yields nothing.
  int channel = text.trimmed().toInt(&ok, 16);
  if (!ok || channel < 0 || channel > 15) return std::nullopt;
  return channel;
}

TStationTab::TStationTab(QWidget* parent) : QWidget(parent) {
  setObjectName("station");
  auto* group = new QGroupBox(QString::fromUtf8("功能选择"), this);
  group->setObjectName("GroupBox_Config");
  auto* form = new QVBoxLayout(group);
  form->addWidget(new QLabel(QString::fromUtf8("信道选择"), group));
  ComboBox2 = new QComboBox(group);
  ComboBox2->setObjectName("ComboBox2");
  // Only channels 0 to 7 are offered until the extension adds 8 to F.
  for (int channel = 0; channel <= 7; ++channel) ComboBox2->addItem(QString::number(channel));
  form->addWidget(ComboBox2);
  form->addWidget(new QLabel(QString::fromUtf8("基站编号"), group));
  ComboBox1 = new QComboBox(group);
  ComboBox1->setObjectName("ComboBox1");
  for (int number = 1; number <= kStationNumbers; ++number) ComboBox1->addItem(QString::number(number));
  form->addWidget(ComboBox1);
  BitBtn1 = new QPushButton(QString::fromUtf8("确定"), group);
  BitBtn1->setObjectName("BitBtn1");
  form->addWidget(BitBtn1);
  form->addStretch();
  group->setFixedWidth(150);

  infoPanel = new QWidget(this);
  infoPanel->setObjectName("infoPanel");
  // Tracking lets plain mouse moves reach the filter without a button held.
  infoPanel->setMouseTracking(true);
  auto* info = new QVBoxLayout(infoPanel);
  mmoStationInfo = new QListWidget(infoPanel);
  mmoStationInfo->setObjectName("mmoStationInfo");
  mmoStationInfo->setSelectionMode(QAbstractItemView::NoSelection);
  btnRefreshStation = new QPushButton(QString::fromUtf8("刷新基站信息"), infoPanel);
  btnRefreshStation->setObjectName("btnRefreshStation");
  info->addWidget(mmoStationInfo, 1);
  info->addWidget(btnRefreshStation, 0, Qt::AlignRight);
  infoPanel->installEventFilter(this);
  mmoStationInfo->viewport()->installEventFilter(this);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 6, 6, 6);
  row->addWidget(group);
  row->addWidget(infoPanel, 1);

  connect(BitBtn1, &QPushButton::clicked, this, [this] { Configure(); });
  connect(btnRefreshStation, &QPushButton::clicked, this, [this] { RefreshStations(); });
  Timer5.setInterval(kConfigTickMs);
  connect(&Timer5, &QTimer::timeout, this, [this] { ConfigTick(); });
}

bool TStationTab::eventFilter(QObject* watched, QEvent* event) {
  if (watched == mmoStationInfo->viewport() && event->type() == QEvent::MouseButtonDblClick) {
    StationInfoDoubleClicked();
    // Returning true keeps the list from handling the double click itself.
    return true;
  }
  // Moving over the panel around the list starts the count again.
  if (watched == infoPanel && (event->type() == QEvent::MouseMove || event->type() == QEvent::Enter)) extension_.Reset();
  return QWidget::eventFilter(watched, event);
}

void TStationTab::StationInfoDoubleClicked() {
  if (!extension_.DoubleClick()) return;
  // After the first addition the box holds 16 items, so the channels are added once; later double
  // clicks still report FINISH!.
  if (ComboBox2->count() <= 8) {
    for (const char* channel : {"8", "9", "A", "B", "C", "D", "E", "F"}) ComboBox2->addItem(channel);
  }
  if (links_.showMessage) links_.showMessage("FINISH!");
}

void TStationTab::Configure() {
  Trace("109");
  if (links_.downloadRunning && links_.downloadRunning()) {
    links_.showMessage(QString::fromUtf8("正在下载数据，请先停止下载！"));
    return;
  }
  // A channel that is no hexadecimal number is never sent.
  if (!ParseChannel(ComboBox2->currentText())) {
    links_.showMessage(QString::fromUtf8("信道必须是 0 到 F 的十六进制数字！"));
    return;
  }
  if (links_.pausePolling) links_.pausePolling(PollPause::StationConfig);
  BitBtn1->setText(QString::fromUtf8("传输"));
  BitBtn1->setEnabled(false);
  if (links_.state != nullptr) {
    // The flag is cleared before configMode is set, so an earlier acknowledgement cannot count as
    // the answer to this command.
    links_.state->ackFlag = 0;
    links_.state->configMode = true;  // the station's answer is unframed
  }
  // BitBtn1 stays disabled until EndConfiguration. ticks_ is reset only once the command is
  // written, so the first of the 150 ms ticks falls after it.
  QTimer::singleShot(kBeforeConfigCommandMs, this, [this] {
    if (links_.write) links_.write(ConfigModeCommand());
    ticks_ = 0;
    Timer5.start();
    Trace("109 end");
  });
}

void TStationTab::ConfigTick() {
  // Channel and number are read on each tick, so the record uses the boxes' values at the moment
  // of the acknowledgement.
  int channel = ParseChannel(ComboBox2->currentText()).value_or(0);
  int number = ComboBox1->currentText().toInt();
  ++ticks_;
  if (links_.state != nullptr && links_.state->ackFlag != 0) {
    links_.state->ackFlag = 0;
    ticks_ = 0;
    if (links_.write) links_.write(DataStationRecord(channel, number));
    Timer5.stop();
    BitBtn1->setText(QString::fromUtf8("确定"));
    QString text = QString::fromUtf8("数据基站:信道") + ComboBox2->currentText() + QString::fromUtf8(" 编号") +
                   ComboBox1->currentText() + QString::fromUtf8(" 已设置成功");
    // The station takes the record; then polling comes back.
    QTimer::singleShot(kAfterRecordMs, this, [this, text] { EndConfiguration(text, true); });
    return;
  }
  // With 10 ticks of 150 ms, the station has about 1.5 s after the command to acknowledge before
  // the failure message.
  if (ticks_ >= kConfigTicks) {
    Timer5.stop();
    BitBtn1->setText(QString::fromUtf8("确定"));
    EndConfiguration(QString::fromUtf8("设置失败!请检查基站拨码开关是否正确"), false);
  }
}

void TStationTab::EndConfiguration(const QString& message, bool succeeded) {
  if (links_.state != nullptr) {
    links_.state->configMode = false;
    // A station that took its configuration may warn of its loss again.
    if (succeeded) links_.state->lostWarningShown = false;
  }
  // Polling is resumed with the same StationConfig reason that Configure paused it with.
  if (links_.resumePolling) links_.resumePolling(PollPause::StationConfig);
  links_.showMessage(message);
  BitBtn1->setEnabled(true);
}

void TStationTab::RefreshStations() {
  if (links_.downloadRunning && links_.downloadRunning()) {
    links_.showMessage(QString::fromUtf8("正在下载数据，请先停止下载！"));
    return;
  }
  if (links_.testRunning && links_.testRunning()) {
    links_.showMessage(QString::fromUtf8("正在进行软件测试，请稍后再试！"));
    return;
  }
  if (refreshing_) {
    // The running refresh answers for this one too; a second run would
    // interleave its queries and end the pause while the first still writes.
    Trace("115: a refresh is running");
    return;
  }
  Trace("115");
  refreshing_ = true;
  btnRefreshStation->setEnabled(false);
  mmoStationInfo->clear();
  if (links_.pausePolling) links_.pausePolling(PollPause::StationRefresh);
  // refreshing_ stays true and the button stays disabled until WriteQuery passes its last step.
  WriteQuery(0);
}

void TStationTab::WriteQuery(int step) {
  // Query begin, a query to each of the 15 stations, query end, 20 ms apart.
  int last = ComboBox1->count() + 1;
  if (step == 0) {
    if (links_.write) links_.write(QueryBeginFrame());
  } else if (step < last) {
    if (links_.write) links_.write(StationQueryFrame(step));
  } else if (step == last) {
    if (links_.write) links_.write(QueryEndFrame());
  } else {
    refreshing_ = false;
    if (links_.resumePolling) links_.resumePolling(PollPause::StationRefresh);
    btnRefreshStation->setEnabled(true);
    Trace("115 end");
    return;
  }
  QTimer::singleShot(kQueryGapMs, this, [this, step] { WriteQuery(step + 1); });
}

void TStationTab::AddStationInfo(const QString& line) {
  auto* item = new QListWidgetItem(line);
  // Each answer is appended centred; the list was cleared when the refresh began.
  item->setTextAlignment(Qt::AlignCenter);
  mmoStationInfo->addItem(item);
}

}  // namespace dorvik
