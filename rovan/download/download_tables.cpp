/*
 * Holds the ten download tables in number order, so entry i is table i + 2, and turns the checked
 * boxes' tags into table flags.
 */
#include "rovan/download/download_tables.h"

namespace rovan {

// Each entry gives the number, name, record width, first pause in ms and other pause in ms.
const std::array<DownloadTable, 10> kDownloadTables{{
    {2, "菜品", 100, 10000, 250},
    {3, "菜品类别", 12, 500, 100},
    {4, "包房名称", 14, 500, 100},
    {5, "菜品套餐", 22, 500, 100},
    {6, "菜品套餐内容", 29, 1500, 100},
    {7, "推荐菜品", 22, 500, 100},
    {8, "推荐菜品内容", 29, 1500, 100},
    {9, "客户要求", 23, 2000, 100},
    {10, "退菜理由", 22, 500, 100},
    {11, "短信息", 22, 500, 100},
}};

// Uses at(), so a number outside 2 to 11 throws std::out_of_range.
const DownloadTable& TableByNumber(int number) {
  return kDownloadTables.at(static_cast<size_t>(number - kFirstTable));
}

std::string TableFileName(const DownloadTable& table) { return std::string(table.name) + "表"; }

// For example, tags {505, 520} set flags 5 and 6; 520 gives 20, which is out of range and ignored.
TableFlags FlagsFromTags(const std::vector<int>& checkedTags) {
  TableFlags flags{};
  for (int tag : checkedTags) {
    int table = tag - 500;
    if (table < kFirstTable || table > kLastTable) continue;
    flags[static_cast<size_t>(table)] = true;
    if (tag == 505 || tag == 507) flags[static_cast<size_t>(table + 1)] = true;
  }
  return flags;
}

bool AnyTable(const TableFlags& flags) {
  for (int table = kFirstTable; table <= kLastTable; ++table) {
    if (flags[static_cast<size_t>(table)]) return true;
  }
  return false;
}

}  // namespace rovan
