#pragma once
// The menu download on the link thread: the host's permission, the search
// for the chosen terminals, every chosen table broadcast record by record
// with each terminal confirming, and the closing command. Every wait runs on
// the link's clock; the operator's stop is seen within kStopCheckMs.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "rovan/download/download_tables.h"
#include "rovan/link/read_thread.h"
#include "rovan/translation/exchange_list.h"
#include "rovan/translation/trans_txt.h"

namespace rovan {

inline constexpr double kPermissionWaitMs = 5000;
inline constexpr double kSearchLimitMs = 30000;
inline constexpr double kDownloadReplyWaitMs = 300;
inline constexpr int kNoticeTries = 3;
inline constexpr int kRecordTries = 10;
inline constexpr int kClosingTries = 3;
inline constexpr double kBeforeClosingMs = 100;
// Longest stretch of a pause or wait before the stop flag is looked at again.
inline constexpr double kStopCheckMs = 100;
inline constexpr int64_t kDownloadHostMessage = 11;

// Judgement of a terminal's reply to the poll after a record.
enum DownloadReply : int { kRecordConfirmed = 5, kRecordRefused = 6, kReplyDamaged = 9, kNoReply = 17 };

// Status texts of a terminal's row (UTF-8: they only reach the screen).
namespace download_text {
inline constexpr char kStopped[] = "用户终止";
inline constexpr char kSearching[] = "正在搜索中...";
inline constexpr char kFound[] = "正准备下载";
inline constexpr char kSucceeded[] = "下载成功!";
inline constexpr char kFailed[] = "下载失败!";
// "正在下载..." + 10 blanks + table name + "数据  " + n + "/" + count
std::string Sending(const DownloadTable& table, int record, int count);
}  // namespace download_text

// Where the run's progress goes. Called on the link thread; the window side
// hands it to the main thread without waiting.
class IDownloadView {
 public:
  virtual ~IDownloadView() = default;
  // Column 1 of the terminal's row; `ok` false marks the row as failed.
  virtual void ShowStatus(int terminal, const std::string& text, bool ok) = 0;
};

class DownloadRun {
 public:
  DownloadRun(IHostNotifier& host, ExchangeFolder folder, IDownloadView& view)
      : host_(host), folder_(std::move(folder)), view_(view) {}

  // Main thread, before LinkMode 2: the chosen terminals (numbers, in tree
  // order) and tables. The run flag becomes 1.
  void Prepare(std::vector<int> terminals, const TableFlags& tables);
  // The operator's stop: the run sends the closing commands and ends.
  void Stop() { runFlag_ = 0; }
  // 1 from Prepare until a stop; a normal end leaves it at 1.
  uint8_t RunFlag() const { return runFlag_; }

  // Link thread: the whole download, permission first.
  void Run(TReadThread& link);
  bool RequestDownload(TReadThread& link);
  void RunDownload(TReadThread& link);
  int EvalDownloadReply(TReadThread& link, uint8_t terminal, const std::string& reply);

 private:
  struct Target {
    int number = 0;
    bool ok = false;
  };
  struct LoadedTable {
    const DownloadTable* table = nullptr;
    TextList lines;
    int count = 1;
  };
  enum class Stage { Search, Send, End };

  bool Stopped(TReadThread& link);
  // Reads every chosen table once; false (with the operator told) when one
  // has more records than a frame can number.
  bool LoadTables(TReadThread& link, std::vector<LoadedTable>& tables);
  bool Search(TReadThread& link);
  void SendRecord(TReadThread& link, const LoadedTable& table, int record);
  void EndDownload(TReadThread& link);
  void ShowStatus(Target& target, Stage stage, const LoadedTable* table = nullptr);
  // Waits `ms` unless the operator stops the run first.
  void Pause(TReadThread& link, double ms);
  bool AnyOk() const;
  // The download's line is gone (its adapter pulled out): nobody on it can
  // answer, and it is opened again only by polling, which waits for the
  // download. Every terminal has then failed, and the download ends at
  // once instead of waiting out the search or every try of every record.
  bool LineLost(TReadThread& link);

  IHostNotifier& host_;
  ExchangeFolder folder_;
  IDownloadView& view_;
  std::vector<Target> targets_;
  TableFlags tables_{};
  std::atomic<uint8_t> runFlag_{0};
  int recordCount_ = 0;
  int recordNumber_ = 0;
};

}  // namespace rovan
