#pragma once
// What the link test grid counts per terminal, its rates, and the saved
// record of the grid as an HTML page.
#include <array>
#include <ctime>
#include <string>
#include <vector>

namespace rovan {

struct TestCounters {
  int sent = 0;        // column 1, and column 4 (replies awaited)
  int sendErrors = 0;  // column 2
  int badReplies = 0;  // column 5
  int timeOuts = 0;    // column 6
};

// One test frame of the given result code (5, 6, 9, 10 or 17).
void CountTestResult(TestCounters& counters, int code);

// part x 10000 div whole, shown with two decimals at most and no trailing
// zeros, then "%": 1 of 3 is "33.33%", 101 of 200 "50.5%", 0 of 5 "0%".
std::string CutRate(int part, int whole);

// The texts of columns 1 to 7 of a terminal's row.
std::array<std::string, 7> TestColumns(const TestCounters& counters);

inline constexpr char kTestRecordFolder[] = "测试数据";

// "测试记录" + the day as YYYY-MM-DD.
std::string TestRecordPrefix(const std::tm& day);
// The number after the highest record of the day among `fileNames` (the
// folder's files): 1 when there is none. Numbers past 99 go on (第100).
int NextTestRecordNumber(const std::vector<std::string>& fileNames, const std::string& prefix);
std::string TestRecordFileName(const std::string& prefix, int number);

// The page: the title line, then the grid as a table (two header rows, then
// one row per terminal of eight cells). UTF-8; written as CP936.
std::vector<std::string> TestRecordPage(const std::tm& day, int number, const std::vector<std::array<std::string, 8>>& rows);

// Writes the next record of the day into <baseFolder>/测试数据 (created when
// missing). Returns its path; throws std::runtime_error("Cannot create ...")
// or on a file that cannot be written.
std::string SaveTestRecord(const std::string& baseFolder, const std::tm& day,
                           const std::vector<std::array<std::string, 8>>& rows);

}  // namespace rovan
