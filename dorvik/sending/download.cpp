/*
 * Checks the chosen table files and turns them into join lines: a four-digit row count, a
 * four-digit row index, the table's four-character tag, then the row as read. The later helpers
 * read those 12 head characters back. FormatRecord spaces a row's fixed columns for sending,
 * TableTitle and ProgressText build the operator's progress text from the head, and StartData
 * builds the announcement data. RollCall hands out one pending terminal per timer tick, pass after
 * pass, until a pass finds none pending or the pass limit is reached.
 */
#include "dorvik/sending/download.h"

#include <cstdio>

#include "platform/exchange_files.h"

namespace dorvik {

const std::array<DownloadTable, kTableCount> kDownloadTables{{
    {"酒店名称", "酒店名称.txt", "JDMC", 0, 20, "酒店名称文件不存在！", "", "酒店名称"},
    {"菜品类别", "菜品类别表.txt", "CLB ", 1000, 13, "菜品类别表文件不存在！", "菜品类别条数大于所要求的最大下载条数1000！",
     "菜品类别表"},
    {"菜品套餐", "菜品套餐表.txt", "TCB ", 100, 37, "菜品套餐表文件不存在！", "菜品套餐数大于所要求的最大下载条数100！",
     "菜品套餐表"},
    {"菜品套餐内容", "菜品套餐内容表.txt", "TCPB", 2000, 53, "套餐内容表文件不存在！",
     "套餐菜品条数大于所要求的最大下载条数2000！", "菜品套餐内容表"},
    {"起菜方式", "起菜方式表.txt", "QCB ", 100, 11, "起菜方式表文件不存在！", "起菜方式条数大于所要求的最大下载条数100！",
     "起菜方式表"},
    {"退菜理由", "退菜理由表.txt", "TLYB", 200, 22, "退菜理由表文件不存在！", "退菜条数大于所要求的最大下载条数200！",
     "退菜理由表"},
    {"客户要求", "客户要求表.txt", "KYQB", 500, 43, "客户要求表文件不存在！", "客户要求条数大于所要求的最大下载条数500！",
     "客户要求表"},
    {"菜品", "菜品表.txt", "CPB ", 5000, 122, "菜品表文件不存在！", "菜品条数大于所要求的最大下载条数5000！", "菜品表"},
    {"管理员密码", "管理员密码.txt", "XGMM", 0, 0, "管理员密码文件不存在！", "", ""},
}};

namespace {
// Zero-padded to four digits. A number above 9999 would print wider, which the kJoinCountLimit
// check in CheckTables keeps from happening.
std::string FourDigits(size_t n) {
  char text[24];
  std::snprintf(text, sizeof text, "%04zu", n);
  return text;
}

std::string RowFormatMessage(const DownloadTable& table, size_t row) {
  // The hotel name is one row: its message names no row.
  if (std::string(table.tag) == "JDMC") return "酒店名称文件格式有错误!";
  return std::string(table.rowName) + "第" + std::to_string(row) + "行格式有错误!";
}

// Columns `from` to `to` (1-based) of `row`, as far as the row reaches.
std::string Columns(const std::string& row, size_t from, size_t to) {
  // A row shorter than `from` gives an empty piece, and substr clips `to` at the row's end, so a
  // short row yields short columns.
  if (from > row.size()) return {};
  return row.substr(from - 1, to - from + 1);
}
}  // namespace

CheckResult CheckTables(const std::string& txtFolder, const TableChoice& chosen) {
  DownloadPlan plan;
  for (size_t t = 0; t < kTableCount; ++t) {
    if (!chosen[t]) continue;
    const DownloadTable& table = kDownloadTables[t];
    auto rows = platform::ReadLines(txtFolder, table.fileName);
    // A missing file ends the whole check and drops the plan, including the tables already
    // checked.
    if (!rows) return {std::nullopt, table.missingText};
    plan.tables.emplace_back(table.tag, table.fileName);
    if (table.maxRows > 0 && rows->size() > static_cast<size_t>(table.maxRows)) return {std::nullopt, table.tooManyText};
    // Counts and indexes take four digits: a table of its own without a
    // limit still cannot pass 9999 rows.
    if (rows->size() > static_cast<size_t>(kJoinCountLimit)) {
      return {std::nullopt, std::string(table.caption) + "条数大于所要求的最大下载条数" + std::to_string(kJoinCountLimit) + "！"};
    }
    for (size_t i = 0; i < rows->size(); ++i) {
      const std::string& row = (*rows)[i];
      // rowLength counts bytes as read. A CPB row must be exactly 122 bytes, so a 121-byte third
      // row returns the message for row 3.
      if (table.rowLength > 0 && row.size() != static_cast<size_t>(table.rowLength)) {
        return {std::nullopt, RowFormatMessage(table, i + 1)};
      }
      // Example: the second of 5 CLB rows gives "00050002CLB " followed by the row.
      plan.joinLines.push_back(FourDigits(rows->size()) + FourDigits(i + 1) + table.tag + row);
    }
  }
  return {std::move(plan), {}};
}

bool WriteJoinFile(const std::string& txtFolder, const std::vector<std::string>& lines) {
  return platform::ReplaceLines(txtFolder, kJoinFile, lines);
}

std::string FormatRecord(const std::string& joinLine) {
  if (joinLine.size() < 12) return joinLine;
  std::string head = joinLine.substr(0, 12);
  // Characters 8 to 11 are the tag CheckTables wrote after the count and the index.
  std::string tag = joinLine.substr(8, 4);
  std::string row = joinLine.substr(12);
  // A CLB row becomes its first 3 bytes, a space, then bytes 4 to 13.
  if (tag == "CLB ") return head + Columns(row, 1, 3) + " " + Columns(row, 4, 13);
  if (tag == "TCB ") return head + row + " ";
  if (tag == "TCPB") return head + Columns(row, 1, 49) + " " + Columns(row, 50, 53);
  if (tag == "QCB ") return head + Columns(row, 1, 3) + " " + Columns(row, 4, 11);
  if (tag == "KYQB") return head + Columns(row, 1, 3) + " " + Columns(row, 4, 43);
  if (tag == "CPB ") {
    return head + Columns(row, 1, 9) + " " + Columns(row, 10, 38) + " " + Columns(row, 39, 47) + " " +
           Columns(row, 48, 92) + " " + Columns(row, 93, 122) + "  ";
  }
  return joinLine;  // JDMC, TLYB, XGMM: the row unchanged
}

std::string TableTitle(const std::string& joinLine) {
  std::string tag = joinLine.size() >= 12 ? joinLine.substr(8, 4) : std::string();
  if (tag == "CLB ") return "菜品类别表";
  if (tag == "KYQB") return "客户要求表";
  if (tag == "TCB ") return "菜品套餐表";
  if (tag == "TCPB") return "菜品套餐内容表";
  if (tag == "QCB ") return "起菜方式表";
  if (tag == "CPB ") return "菜品表";
  if (tag == "JDMC") return "酒店名称";
  if (tag == "TLYB") return "退菜理由表";
  return {};
}

std::string StartData(size_t joinLines, const std::vector<std::string>& tags) {
  char head[32];
  // Both counts wrap to their width: 123456 lines print as 23456, and 3 tags as 03.
  std::snprintf(head, sizeof head, "%05zu%02zu", joinLines % 100000, tags.size() % 100);
  std::string data = head;
  for (const auto& tag : tags) data += tag;
  return data;
}

std::string ProgressText(const std::string& joinLine) {
  std::string count = joinLine.substr(0, 4);
  // The count and the index are shown as written, with their leading zeros, e.g. 0002 of 0005.
  std::string index = joinLine.size() >= 8 ? joinLine.substr(4, 4) : std::string();
  return "正在下载" + TableTitle(joinLine) + "...      第" + index + "条/共" + count + "条";
}

void RollCall::Start(std::vector<int> terminals) {
  callList_ = std::move(terminals);
  index_ = 0;
  passes_ = 0;
}

std::optional<int> RollCall::Tick(const std::vector<int>& pending) {
  // A finished list is replaced by the terminals now pending, and the pass count rises. A Start
  // with an empty list is finished at once, so the first tick already loads the pending terminals.
  if (index_ == callList_.size()) {
    index_ = 0;
    callList_ = pending;
    ++passes_;
  }
  // Example: Start({3,5}) with both still pending calls 3 and 5 for ten lists. The tick that would
  // begin the eleventh list returns nothing and resets passes_ to 0.
  if (!callList_.empty() && passes_ != kRollCallPasses) return callList_[index_++];
  passes_ = 0;
  return std::nullopt;
}

}  // namespace dorvik
