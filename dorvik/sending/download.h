#pragma once
// The menu-data download's plain parts: the table files and their checks,
// the join file, how each record is laid out for the terminals, the start
// data, the progress line and the roll call.
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dorvik {

struct DownloadTable {
  const char* caption;   // the check box (UTF-8)
  const char* fileName;  // in TXT (UTF-8)
  const char* tag;       // four characters
  int maxRows;           // 0: no limit of its own
  int rowLength;         // bytes of CP936; 0: any
  const char* missingText;
  const char* tooManyText;  // empty: the table has no row limit
  const char* rowName;      // "<rowName>第n行格式有错误!"
};

inline constexpr size_t kTableCount = 9;
// In the order of the join file.
extern const std::array<DownloadTable, kTableCount> kDownloadTables;
inline constexpr size_t kPasswordTable = 8;  // 管理员密码, not ticked at start
// Row counts and indexes take four digits in the join file.
inline constexpr int kJoinCountLimit = 9999;
inline constexpr char kJoinFile[] = "join.txt";

using TableChoice = std::array<bool, kTableCount>;

struct DownloadPlan {
  std::vector<std::string> joinLines;                       // CP936
  std::vector<std::pair<std::string, std::string>> tables;  // (tag, file name)
};

// Checks the chosen tables in order and builds their join lines; on the
// first failure the message (UTF-8) the operator is shown instead.
struct CheckResult {
  std::optional<DownloadPlan> plan;
  std::string message;
};
CheckResult CheckTables(const std::string& txtFolder, const TableChoice& chosen);

// Written to a temporary file and renamed: the receive side never reads
// half a join file.
bool WriteJoinFile(const std::string& txtFolder, const std::vector<std::string>& lines);

// A join line with its table row laid out as the terminals expect it (the
// 12-character head kept).
std::string FormatRecord(const std::string& joinLine);
// The display name of the line's table (UTF-8); empty for the password.
std::string TableTitle(const std::string& joinLine);
// Line count (5 digits), table count (2 digits), then the tags.
std::string StartData(size_t joinLines, const std::vector<std::string>& tags);
// "正在下载" + title + "...      第" + index + "条/共" + count + "条" (UTF-8).
std::string ProgressText(const std::string& joinLine);

inline constexpr int kRollCallPasses = 10;

// The roll call: every pending terminal is called once per pass, for at
// most ten passes. Runs on the window's timer.
class RollCall {
 public:
  void Start(std::vector<int> terminals);
  // One tick: the terminal to call now, or nothing when the download ends.
  std::optional<int> Tick(const std::vector<int>& pending);
  int Passes() const { return passes_; }

 private:
  std::vector<int> callList_;
  size_t index_ = 0;
  int passes_ = 0;
};

}  // namespace dorvik
