/*
 * Runs the menu download on the link thread. Run first asks the host for permission, then
 * RunDownload loads each chosen table once, searches for every prepared terminal, broadcasts each
 * record and polls every terminal still marked ok for a confirmation, and finally sends the
 * closing command. Each Target's ok flag is the shared state: Search sets it, while SendRecord,
 * LineLost and EndDownload clear it, and ShowStatus and EndDownload read it to show each row and
 * count the outcome. Prepare must run before Run, because targets_ and tables_ come only from
 * Prepare.
 */
#include "rovan/download/download_run.h"

#include <algorithm>

#include "platform/host_messages.h"
#include "rovan/link/frame_codec.h"
#include "rovan/link/link_health.h"

namespace rovan {

namespace {
constexpr char kUnit[] = "U_DownCom";
}

// ShowStatus passes recordNumber_ and recordCount_, so while record 3 of a 40-record table goes
// out, the row ends in "3/40".
std::string download_text::Sending(const DownloadTable& table, int record, int count) {
  return std::string("正在下载...") + std::string(10, ' ') + table.name + "数据  " + std::to_string(record) + "/" +
         std::to_string(count);
}

// Each terminal starts not ok until Search finds it. A repeated number becomes two targets, and
// each is searched and polled on its own. Setting the flag to 1 re-arms a run that was stopped
// earlier.
void DownloadRun::Prepare(std::vector<int> terminals, const TableFlags& tables) {
  targets_.clear();
  for (int number : terminals) targets_.push_back({number, false});
  tables_ = tables;
  runFlag_ = 1;
}

bool DownloadRun::Stopped(TReadThread& link) {
  // Asked between every record and pause of a download: the link lives.
  link.progress.Bump();
  // Rovan closing down ends a download like the operator's stop, so the
  // terminals still get their closing command.
  if (link.Terminated()) runFlag_ = 0;
  return runFlag_ == 0;
}

void DownloadRun::Run(TReadThread& link) {
  if (RequestDownload(link)) RunDownload(link);
}

// Posts kDownloadHostMessage to the host, then waits up to kPermissionWaitMs for a permission
// message carrying the same value. It returns false on a stop, on a quit message or when the limit
// runs out.
bool DownloadRun::RequestDownload(TReadThread& link) {
  if (!host_.PostToHost(platform::kWmHost, 0, kDownloadHostMessage)) {
    // Nobody can answer: no need to wait out the limit.
    link.Ui().AssertLog("download not asked for: the host cannot be reached", kUnit, __LINE__);
    return false;
  }
  platform::Clock& clock = link.Clock();
  double deadline = clock.NowMs() + kPermissionWaitMs;
  while (!Stopped(link)) {
    double left = deadline - clock.NowMs();
    if (left <= 0) return false;
    // Each take waits at most min(left, kStopCheckMs). With 4930 ms left it waits 100 ms; with 40
    // ms left it waits only 40.
    auto message = link.Messages().Take(clock, std::min(left, kStopCheckMs), kMsgDownloadPermission);
    // An empty take loops back, so the stop flag and the deadline are checked again.
    if (!message) continue;
    if (message->message == kMsgQuit) return false;
    if (message->message == kMsgDownloadPermission && message->lParam == kDownloadHostMessage) return true;
    // Anything else waiting on the queue now is stale: the link serves
    // nobody during a download.
  }
  return false;
}

// Walks kDownloadTables in table-number order and keeps only the flagged tables, so tables always
// go out in number order. One oversized table ends the whole download before any terminal is
// contacted.
bool DownloadRun::LoadTables(TReadThread& link, std::vector<LoadedTable>& tables) {
  for (const DownloadTable& table : kDownloadTables) {
    if (!tables_[static_cast<size_t>(table.number)]) continue;
    LoadedTable loaded;
    loaded.table = &table;
    try {
      // A missing or unreadable table goes out as one record of blanks.
      if (!folder_.LoadList(TableFileName(table), loaded.lines)) loaded.lines.clear();
    } catch (const std::exception& error) {
      link.Ui().AssertLog(error.what(), kUnit, __LINE__);
      loaded.lines.clear();
    }
    // kMaxTableRecords is 254 × 200 − 1 = 50799, so a file of 50800 lines stops the download here.
    if (loaded.lines.size() > static_cast<size_t>(kMaxTableRecords)) {
      link.Ui().ShowMessage(TableFileName(table) + "有 " + std::to_string(loaded.lines.size()) + " 行, 一次最多只能下载 " +
                                std::to_string(kMaxTableRecords) + " 行!",
                            "系统提示!");
      return false;
    }
    // An empty or unreadable table still counts as 1 record, and SendRecord sends an empty line
    // for it.
    loaded.count = std::max<int>(1, static_cast<int>(loaded.lines.size()));
    tables.push_back(std::move(loaded));
  }
  return true;
}

void DownloadRun::RunDownload(TReadThread& link) {
  // Each table is read once, so the record count sent is the number of
  // records that follow even if the host rewrites the file meanwhile.
  std::vector<LoadedTable> tables;
  if (!LoadTables(link, tables)) return;

  for (auto& target : targets_) {
    target.ok = false;
    ShowStatus(target, Stage::Search);
  }
  // Search returns false only after a stop, and by then it has already sent the closing commands.
  if (!Search(link)) return;
  // Terminals not found within the search limit are shown as failed here and are skipped for every
  // record.
  for (auto& target : targets_) {
    if (!target.ok) ShowStatus(target, Stage::End);
  }

  // The link restores the reply wait setting after the download.
  link.Pool().ReplyWait = kDownloadReplyWaitMs;
  for (const LoadedTable& table : tables) {
    recordCount_ = table.count;
    for (int record = 1; record <= table.count; ++record) {
      link.Pool().PurgeModeInput();
      // The record number is set before the stop check, so any status shown while this record goes
      // out shows its number.
      recordNumber_ = record;
      if (Stopped(link)) {
        EndDownload(link);
        return;
      }
      // When the line is lost or no terminal is left, the closing step still shows every row as
      // ended before the operator is told.
      if (LineLost(link) || !AnyOk()) {
        EndDownload(link);
        link.Ui().ShowMessage(download_text::kFailed, "提示");
        return;
      }
      SendRecord(link, table, record);
      link.Messages().DiscardAll();
    }
  }
  // A short wait after the last record, before the closing commands go out.
  link.Clock().SleepMs(kBeforeClosingMs);
  EndDownload(link);
}

// Sends the download notice to each terminal not yet found, pass after pass. It stops after
// kSearchLimitMs (30000 ms), once all are found, or when the line is lost. It returns true even if
// none were found, and the caller then catches that through LineLost or AnyOk.
bool DownloadRun::Search(TReadThread& link) {
  platform::Clock& clock = link.Clock();
  double start = clock.NowMs();
  while (clock.NowMs() - start < kSearchLimitMs && !LineLost(link)) {
    bool anyLeft = false;
    for (auto& target : targets_) {
      if (target.ok) continue;
      anyLeft = true;
      if (Stopped(link)) {
        EndDownload(link);
        return false;
      }
      // Leaves this pass; the while condition then sees the lost line and ends the search.
      if (LineLost(link)) break;
      auto address = static_cast<uint8_t>(target.number);
      if (link.Pool().SendWithRetries(CommandFrame(address, kDownloadNotice), kNoticeTries)) {
        target.ok = true;
        ShowStatus(target, Stage::Search);
      }
    }
    // Once every terminal is found, the search stops instead of waiting out the 30 s.
    if (!anyLeft) break;
  }
  return true;
}

// The record frame carries no terminal address: it goes out once, and after the pause each ok
// terminal is polled. A poll without a confirmation sends the same frame again to the whole line
// and pauses again, up to kRecordTries polls per terminal.
void DownloadRun::SendRecord(TReadThread& link, const LoadedTable& table, int record) {
  const DownloadTable& info = *table.table;
  // Records are numbered from 1. An index past the lines, as for the single blank record of an
  // empty table, yields an empty line.
  const auto index = static_cast<size_t>(record - 1);
  std::string line = index < table.lines.size() ? table.lines[index] : std::string();
  std::string frame = RecordFrame(info.number, table.count, record, line, info.width);
  if (Stopped(link)) return;
  // For table 2 this is 10000 ms after record 1 and 250 ms after each later record.
  double pause = record == 1 ? info.firstPauseMs : info.otherPauseMs;
  PortPool& pool = link.Pool();
  pool.SendModeFrame(frame);
  if (LineLost(link)) return;
  Pause(link, pause);
  if (LineLost(link)) return;
  for (auto& target : targets_) {
    if (!target.ok) continue;
    ShowStatus(target, Stage::Send, &table);
    auto address = static_cast<uint8_t>(target.number);
    for (int attempt = 1; attempt <= kRecordTries; ++attempt) {
      if (Stopped(link)) return;
      pool.SendModeFrame(CommandFrame(address, kPoll));
      std::string reply = pool.ReceiveModeFrame();
      // Only a confirmation moves on to the next terminal; a refusal, a damaged reply or no reply
      // counts as a failed attempt.
      if (EvalDownloadReply(link, address, reply) == kRecordConfirmed) break;
      if (LineLost(link)) return;
      // After the 10th failed poll, the terminal is marked failed, shown so, and skipped for the
      // remaining records.
      if (attempt == kRecordTries) {
        target.ok = false;
        ShowStatus(target, Stage::Send, &table);
        break;
      }
      pool.SendModeFrame(frame);
      Pause(link, pause);
    }
  }
}

// Logs the reply before judging it. Reply types 2 and 33 refuse the record, and any other accepted
// frame with a type confirms it.
int DownloadRun::EvalDownloadReply(TReadThread& link, uint8_t terminal, const std::string& reply) {
  link.Ui().LogFrame(reply, "Rx");
  if (reply.empty()) return kNoReply;
  ParsedFrame parsed = ParseFrame(terminal, reply);
  if (!parsed.accepted || parsed.type == kNoType) return kReplyDamaged;
  if (parsed.type == 2 || parsed.type == 33) return kRecordRefused;
  return kRecordConfirmed;
}

// Only ok terminals get the closing command, and a send that fails marks the terminal failed. The
// outcome counts as stopped first; otherwise it is succeeded when every target is ok, so an empty
// target list also counts as succeeded, and failed if any target is not ok.
void DownloadRun::EndDownload(TReadThread& link) {
  // The same closing command whether the download ended, was stopped or
  // failed: a terminal must not stay waiting for records.
  for (auto& target : targets_) {
    if (target.ok) {
      auto address = static_cast<uint8_t>(target.number);
      if (!link.Pool().SendWithRetries(CommandFrame(address, kEndDownload), kClosingTries)) target.ok = false;
    }
    ShowStatus(target, Stage::End);
  }
  if (LinkHealth* health = link.Health()) {
    ProgramHealth& program = health->Program();
    bool all = std::all_of(targets_.begin(), targets_.end(), [](const Target& target) { return target.ok; });
    (runFlag_ == 0 ? program.downloadsStopped : all ? program.downloadsSucceeded : program.downloadsFailed).Add();
  }
}

// Precedence decides the text: a stop first, then the search stage, then failure, then sending
// (only when a table is given). For example, the End stage with ok true shows kSucceeded.
void DownloadRun::ShowStatus(Target& target, Stage stage, const LoadedTable* table) {
  std::string text;
  if (runFlag_ == 0) {
    text = download_text::kStopped;
  } else if (stage == Stage::Search) {
    text = target.ok ? download_text::kFound : download_text::kSearching;
  } else if (!target.ok) {
    text = download_text::kFailed;
  } else if (stage == Stage::Send && table != nullptr) {
    text = download_text::Sending(*table->table, recordNumber_, recordCount_);
  } else {
    text = download_text::kSucceeded;
  }
  view_.ShowStatus(target.number, text, target.ok);
}

// Sleeps in slices of at most kStopCheckMs. A 250 ms pause becomes 100, 100 and 50 ms, with stop
// and line checks in between, and it returns early on either.
void DownloadRun::Pause(TReadThread& link, double ms) {
  platform::Clock& clock = link.Clock();
  double end = clock.NowMs() + ms;
  for (;;) {
    if (Stopped(link) || link.Pool().ModeLineLost()) return;
    double left = end - clock.NowMs();
    if (left <= 0) return;
    link.Pool().SleepWatchingModeLine(std::min(left, kStopCheckMs));
  }
}

// Clearing every ok flag makes AnyOk false and keeps EndDownload from sending closing commands on
// a dead line.
bool DownloadRun::LineLost(TReadThread& link) {
  if (!link.Pool().ModeLineLost()) return false;
  for (auto& target : targets_) target.ok = false;
  return true;
}

bool DownloadRun::AnyOk() const {
  return std::any_of(targets_.begin(), targets_.end(), [](const Target& target) { return target.ok; });
}

}  // namespace rovan
