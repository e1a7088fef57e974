/*
 * Holds the request-type table, from which the four-byte CP936 codes are built once and handed out
 * by Lookup with their field widths; SplitFields and FormatTimeTail lay out a request's data for
 * an exchange-file record.
 */
#include "rovan/translation/catalogue.h"

#include <cstdio>
#include <map>

#include "platform/cp936.h"

namespace rovan {

namespace {
struct Named {
  const char* name;  // as stored, UTF-8 here; CP936 in the system
  // Widths of the fields SplitFields cuts from the request data; empty for types with no fields.
  std::vector<int> widths;
};

const std::map<int, Named>& Table() {
  // Types not listed here, such as 38, get the unknown code from Lookup.
  static const std::map<int, Named> table = {
      {0, {"应答无信息", {}}},
      {1, {"上一包接受正常无误码", {}}},
      {2, {"上一包有误码，请求重", {}}},
      {3, {"请继续发送上一屏(每屏", {}}},
      {4, {"请继续发送下一屏(每屏", {}}},
      {5, {"KJ", {}}},
      {6, {"KXHZ", {}}},
      {7, {"LBKX", {2}}},
      {8, {"THKX", {4}}},
      {9, {"YDHZ", {}}},
      {10, {"THYD", {4}}},
      {11, {"KHKH", {10}}},
      {12, {"PYKH", {10}}},
      {13, {"KT", {4, 2, 5}}},
      {14, {"HT", {7, 7}}},
      {15, {"BT", {7, 7}}},
      {16, {"CT", {7}}},
      {17, {"XGTT", {7, 2, 5}}},
      {18, {"DC", {7, 5, 4, 12, 2, 1, 3}}},
      {19, {"GT", {7, 5}}},
      {20, {"JC", {7, 5, 4, 14, 4, 4, 1, 12}}},
      {21, {"TC", {7, 10, 8, 4, 10}}},
      {22, {"ZZCC", {7}}},
      {23, {"ZZHC", {7}}},
      {24, {"CPCC", {7, 5}}},
      {25, {"CPHC", {7, 5}}},
      {26, {"ZDCX", {7}}},
      {27, {"DYJZ", {7, 10, 10}}},
      {28, {"DX", {3, 100}}},
      {29, {"DL", {10, 4, 8}}},
      {30, {"XGMM", {8, 8}}},
      {31, {"ZLQR", {7, 5, 10, 8}}},
      {32, {"CPYQ", {7, 10, 12}}},
      {33, {"FLASH错误无法写入", {}}},
      {34, {"KHYQ", {7, 12}}},
      {35, {"通知下载数据的点菜机", {}}},
      {36, {"DYDC", {7}}},
      {37, {"ZKMD", {7, 10, 10}}},
      {39, {"CLCC", {7, 8}}},
      {40, {"ZSCP", {7, 10, 5}}},
      {85, {"测试", {}}},
      {254, {"", {}}},
  };
  return table;
}

// The name brought to exactly four bytes: padded with blanks or cut.
std::string FourBytes(const std::string& name) {
  // Names longer than four bytes keep only their first four; shorter ones are padded with blanks.
  std::string code = name.substr(0, 4);
  code.resize(4, ' ');
  return code;
}
}  // namespace

CatalogueEntry Lookup(uint8_t type) {
  // Built on the first call after conversion to CP936, so the four bytes are cut from the encoded
  // name; a local static is initialised once, even with several threads.
  static const std::map<int, CatalogueEntry> entries = [] {
    std::map<int, CatalogueEntry> built;
    for (const auto& [number, named] : Table()) {
      built[number] = {FourBytes(platform::Utf8ToCp936(named.name)), named.widths};
    }
    return built;
  }();
  auto it = entries.find(type);
  // An unknown type gets the code "NOFu" and no widths, so its data splits to an empty line.
  if (it == entries.end()) return {"NOFu", {}};
  return it->second;
}

std::string SplitFields(std::string_view data, const std::vector<int>& widths) {
  std::string line;
  size_t at = 0;
  for (int width : widths) {
    // Each field is preceded by a blank, and the first blank is removed at the end. Example:
    // "ABCDEFG" with widths 2 and 3 gives "AB CDE", while "AB" gives "AB ", a blank for the
    // missing field.
    line += ' ';
    if (at < data.size()) line += data.substr(at, static_cast<size_t>(width));
    at += static_cast<size_t>(width);
  }
  if (!line.empty()) line.erase(0, 1);
  return line;
}

std::string FormatTimeTail(const std::string& line, int recordLength) {
  // Records of 31 bytes or fewer, and lines under three bytes, come back unchanged.
  if (recordLength <= 31 || line.size() < 3) return line;
  size_t at = line.size() - 3;
  auto field = [&](size_t i) { return static_cast<int>(static_cast<uint8_t>(line[at + i])) - 1; };
  char time[48];
  // Each of the last three bytes is reduced by one: bytes 13, 31 and 6 give "12:30:05".
  std::snprintf(time, sizeof time, "%02d:%02d:%02d", field(0), field(1), field(2));
  return line.substr(0, at) + time;
}

}  // namespace rovan
