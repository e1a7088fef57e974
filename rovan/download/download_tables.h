#pragma once
// The menu-data tables a download sends, and which of them the operator's
// check boxes choose.
#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace rovan {

struct DownloadTable {
  int number;         // 2 to 11; its record frames carry number + 1
  const char* name;   // UTF-8; the file is name + "表.Txt"
  size_t width;       // record width in bytes
  double firstPauseMs;  // settling pause after the first record
  double otherPauseMs;  // and after every other record
};

inline constexpr int kFirstTable = 2;
inline constexpr int kLastTable = 11;
extern const std::array<DownloadTable, 10> kDownloadTables;

// Counts travel as (n mod 200) + 1, (n div 200) + 1, and neither byte may be
// the terminator 0xFF: 254 x 200 - 1 records is the most a frame can number.
inline constexpr int kMaxTableRecords = 254 * 200 - 1;

const DownloadTable& TableByNumber(int number);
// The table's file name in the exchange folder, without ".Txt".
std::string TableFileName(const DownloadTable& table);

// Flags indexed by table number; 0 and 1 are unused.
using TableFlags = std::array<bool, 12>;

// The check boxes are tagged 500 + table number; 505 (sets) also chooses
// their contents (6), and 507 (recommended dishes) theirs (8).
TableFlags FlagsFromTags(const std::vector<int>& checkedTags);
bool AnyTable(const TableFlags& flags);

}  // namespace rovan
