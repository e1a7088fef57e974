#pragma once
// The base-station tab (基站): sets a data station's channel and number, and
// lists the stations that answer a query. The frames go straight to the
// line with polling paused; every pause of the protocol runs on a timer, so
// the window never sleeps.
#include <QComboBox>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "dorvik/station/com_ctr.h"
#include "dorvik/station/station_state.h"

namespace dorvik {

struct StationTabLinks {
  std::function<bool()> downloadRunning;
  std::function<bool()> testRunning;
  // The configuration and the refresh each pause polling for their own reason.
  std::function<void(PollPause)> pausePolling;
  std::function<void(PollPause)> resumePolling;
  // Raw bytes to the station's line.
  std::function<void(const std::string&)> write;
  std::function<void(const std::string&)> trace;
  std::function<void(const QString&)> showMessage;
  StationState* state = nullptr;
};

inline constexpr int kConfigTickMs = 150;
inline constexpr int kConfigTicks = 10;
inline constexpr int kBeforeConfigCommandMs = 10;
inline constexpr int kAfterRecordMs = 500;
inline constexpr int kQueryGapMs = 20;
inline constexpr int kStationNumbers = 15;

// A channel box text read as a hexadecimal number; nothing when it is not
// one (or outside 0 to F).
std::optional<int> ParseChannel(const QString& text);

// The hidden channel extension: five double clicks only count, each further
// one adds channels 8 to F (once) and says "FINISH!".
class ChannelExtension {
 public:
  // True when this double click adds (or would add) the channels.
  bool DoubleClick() { return ++count_ > 5; }
  void Reset() { count_ = 0; }

 private:
  int count_ = 0;
};

class TStationTab : public QWidget {
  Q_OBJECT

 public:
  explicit TStationTab(QWidget* parent = nullptr);
  void SetLinks(StationTabLinks links) { links_ = std::move(links); }

  // BitBtn1.
  void Configure();
  void ConfigTick();
  // On every showing of the main window and by btnRefreshStation; a refresh
  // asked for while one runs is not started again.
  void RefreshStations();
  void AddStationInfo(const QString& line);
  void StationInfoDoubleClicked();

  QComboBox* ComboBox2;  // channel
  QComboBox* ComboBox1;  // station number
  QPushButton* BitBtn1;
  QPushButton* btnRefreshStation;
  QListWidget* mmoStationInfo;
  QWidget* infoPanel;
  QTimer Timer5;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Trace(const std::string& text) {
    if (links_.trace) links_.trace(text);
  }
  void EndConfiguration(const QString& message, bool succeeded);
  void WriteQuery(int step);

  StationTabLinks links_;
  int ticks_ = 0;
  bool refreshing_ = false;
  ChannelExtension extension_;
};

}  // namespace dorvik
