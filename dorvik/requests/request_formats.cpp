/*
 * Maps each request code to fixed-offset fields and a printf-like format, and turns a request's
 * raw data into the lines of its request file. The first line is always the trimmed code and the
 * three terminal digits. Codes with a null format stop there. DC gives one line per 66-byte item
 * after a 15-byte head, and KHYQ adds a 24-byte text. Every other code formats its field list
 * once. Cut fills bytes past the data's end with blanks, so short data never reads out of range.
 */
#include "dorvik/requests/request_formats.h"

#include <algorithm>
#include <map>

namespace dorvik {

namespace {

// A byte range of the request data, counted from its first byte, terminal digits included.
struct Field {
  size_t offset;
  size_t length;
  bool upToZero = false;  // a 4-byte field that ends at its first zero byte
};

struct Layout {
  const char* format;  // nullptr: line 1 only
  std::vector<Field> fields;
};

// The codes in the order of the lookup table.
const std::vector<std::pair<std::string, Layout>>& Table() {
  // Built once on first use. DC's empty field list is not used because RequestLines cuts its items
  // itself, and KHYQ's %-24s takes the extra text value.
  static const std::vector<std::pair<std::string, Layout>> table = {
      {"DL  ", {"%-10s %-4s %-8s", {{3, 10}, {13, 4}, {17, 8}}}},
      {"KT  ", {"%s %s %s", {{3, 4}, {7, 2}, {9, 5}}}},
      {"HT  ", {"%s %s", {{3, 12}, {15, 12}}}},
      {"CT  ", {"%s", {{3, 12}}}},
      {"XGTT", {"%s %s %s", {{3, 12}, {15, 2}, {17, 5}}}},
      {"YDKT", {"%s %s %s", {{3, 4}, {7, 2}, {9, 5}}}},
      {"ZDCX", {"%s", {{3, 12}}}},
      {"KHYQ", {"%s %-24s", {{3, 12}}}},  // and the text from offset 15, below
      {"DYDC", {"%s", {{3, 12}}}},
      {"CPCC", {"%s %s %4s", {{3, 12}, {15, 6}, {21, 4}}}},
      {"CLCC", {"%s %s", {{3, 12}, {15, 3}}}},
      {"ZZCC", {"%s", {{3, 12}}}},
      {"THYD", {"%s", {{3, 4}}}},
      {"LBKX", {"%s", {{3, 2}}}},
      {"THKX", {"%s", {{3, 4}}}},
      {"YDHZ", {nullptr, {}}},
      {"KXHZ", {nullptr, {}}},
      {"DC  ", {"%s %s %-4s %24s %s %s %10s %-4s %2s %2s %6s", {}}},  // one line per item, below
      {"TC  ",
       {"%s %s %-4s %-4s %s  %s %s %s %s",
        {{3, 12}, {15, 6}, {21, 4, true}, {25, 4, true}, {29, 2}, {31, 10}, {41, 2}, {43, 6}, {49, 4}}}},
      {"ZSCP", {"%s %s %s %s %-4s %-4s", {{3, 12}, {15, 6}, {21, 5}, {26, 10}, {36, 4, true}, {40, 4, true}}}},
      {"XGMM", {"%s %s %s", {{3, 4}, {7, 8}, {15, 8}}}},
      {"BT  ", {"%s %s", {{3, 12}, {15, 12}}}},
      {"JZ  ", {"%s", {{3, 12}}}},
      {"HC  ", {"%s %s", {{3, 12}, {15, 6}}}},
      {"CXGQ", {nullptr, {}}},
      {"ZLQR", {"%s %s %4s", {{3, 12}, {15, 6}, {21, 8}}}},
      {"XGJG", {"%s %s %4s", {{3, 12}, {15, 6}, {21, 8}}}},
      {"LSCP",
       {"%s %s %s %-4s %s %s %s %s %s",
        {{3, 12}, {15, 3}, {18, 20}, {38, 4}, {42, 4}, {46, 9}, {55, 2}, {57, 24}, {81, 10}}}},
  };
  return table;
}

// Linear scan with exact comparison, so "DC" without its blanks matches nothing.
const Layout* Find(const std::string& code) {
  for (const auto& [name, layout] : Table()) {
    if (name == code) return &layout;
  }
  return nullptr;
}

std::string Cut(std::string_view data, const Field& field) {
  std::string value(field.length, ' ');
  for (size_t i = 0; i < field.length && field.offset + i < data.size(); ++i) value[i] = data[field.offset + i];
  // With no zero byte, find gives npos and all four bytes stay; "AB\0\0" becomes "AB".
  if (field.upToZero) value = value.substr(0, value.find('\0'));
  return value;
}

// printf's %s, %-Ns and %Ns for byte strings (widths pad, never shorten).
std::string Format(const char* format, const std::vector<std::string>& values) {
  std::string out;
  size_t next = 0;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    // Every % starts a conversion: an optional '-', a decimal width, then the 's' that the loop's
    // ++p steps over.
    bool left = *++p == '-';
    if (left) ++p;
    size_t width = 0;
    while (*p >= '0' && *p <= '9') width = width * 10 + static_cast<size_t>(*p++ - '0');
    // *p is 's'
    std::string value = next < values.size() ? values[next++] : std::string();
    // Width only pads: "AB" under %4s gives "  AB", under %-4s "AB  ", and a longer value stays
    // whole. A missing value formats as an empty string.
    std::string pad(value.size() < width ? width - value.size() : 0, ' ');
    out += left ? value + pad : pad + value;
  }
  return out;
}

std::vector<std::string> Values(std::string_view data, const std::vector<Field>& fields) {
  std::vector<std::string> values;
  for (const auto& field : fields) values.push_back(Cut(data, field));
  return values;
}

// The DC head is the 3 terminal digits plus the 12-byte head field, and each item is 66 bytes (its
// last field ends at 60+6).
constexpr size_t kHeadBytes = 15;
constexpr size_t kItemBytes = 66;

}  // namespace

bool IsRequestCode(const std::string& code) { return Find(code) != nullptr; }

std::vector<std::string> RequestLines(const std::string& code, std::string_view data) {
  const Layout* layout = Find(code);
  if (layout == nullptr) return {};
  std::string name = code;
  while (!name.empty() && name.back() == ' ') name.pop_back();
  // "DC  " with data "007…" gives "DC" padded to "DC  ", a blank, then "007": "DC   007".
  std::vector<std::string> lines{Format("%-4s %s", {name, Cut(data, {0, 3})})};
  if (layout->format == nullptr) return lines;
  if (code == "DC  ") {
    std::string head = Cut(data, {3, 12});
    // A trailing partial item is still formatted with blanks for its missing bytes: 15+66+10 bytes
    // of data give two item lines.
    for (size_t at = kHeadBytes; at < data.size(); at += kItemBytes) {
      std::string_view item = data.substr(at, std::min(kItemBytes, data.size() - at));
      // Each item line starts with the 12-byte head, and the ten item fields fill the remaining
      // ten %s of the DC format.
      std::vector<std::string> values{head};
      for (Field field : std::vector<Field>{{0, 6}, {6, 4, true}, {10, 24}, {34, 6}, {40, 2}, {42, 10}, {52, 4, true},
                                            {56, 2}, {58, 2}, {60, 6}}) {
        values.push_back(Cut(item, field));
      }
      lines.push_back(Format(layout->format, values));
    }
    return lines;
  }
  std::vector<std::string> values = Values(data, layout->fields);
  if (code == "KHYQ") {
    // Up to 24 bytes from offset 15, fewer when the data ends first (substr clamps the count);
    // %-24s then pads it to 24.
    std::string_view text = data.size() > 15 ? data.substr(15, 24) : std::string_view();
    values.emplace_back(text);
  }
  lines.push_back(Format(layout->format, values));
  return lines;
}

}  // namespace dorvik
