/*
 * Turns link-test result codes into per-terminal counters, formats the seven grid columns with
 * their percentage rates, and writes the grid as a numbered HTML record for the day.
 * SaveTestRecord ties the rest together: it lists the record folder and passes those names to
 * NextTestRecordNumber for the day's next number. It then builds the page with TestRecordPage,
 * converts each line to CP936 and writes the file. TestRecordPrefix feeds both the file name and
 * the page heading, so both carry the same date.
 */
#include "rovan/hub/test_results.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "platform/cp936.h"
#include "platform/exchange_files.h"

namespace rovan {

// Every code counts as one frame sent. Code 10 raises both the send-error and bad-reply columns,
// and any other code (such as 5) raises only the sent count.
void CountTestResult(TestCounters& counters, int code) {
  ++counters.sent;
  switch (code) {
    case 6:
      ++counters.sendErrors;
      break;
    case 9:
      ++counters.badReplies;
      break;
    case 10:
      ++counters.sendErrors;
      ++counters.badReplies;
      break;
    case 17:
      ++counters.timeOuts;
      break;
    default:
      break;
  }
}

// Zero or a negative whole gives "0%" instead of dividing by zero.
std::string CutRate(int part, int whole) {
  if (whole <= 0) return "0%";
  // The rate is in truncated hundredths of a percent, and long long keeps part*10000 from
  // overflowing int. 1 of 3 gives 3333, so "33" and decimals 33 make "33.33%". 101 of 200 gives
  // 5050, so "50" and "50" trimmed to "5" make "50.5%".
  long long hundredths = static_cast<long long>(part) * 10000 / whole;
  std::string text = std::to_string(hundredths / 100);
  int decimals = static_cast<int>(hundredths % 100);
  if (decimals != 0) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%02d", decimals);
    std::string fraction = digits;
    // decimals is non-zero here, so find_last_not_of always finds a digit and never returns npos.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  return text + "%";
}

// Columns 1 and 4 both show `sent` because each frame sent awaits one reply. The receive rate
// counts bad replies plus timeouts against it.
std::array<std::string, 7> TestColumns(const TestCounters& c) {
  return {std::to_string(c.sent),       std::to_string(c.sendErrors), CutRate(c.sendErrors, c.sent),
          std::to_string(c.sent),       std::to_string(c.badReplies), std::to_string(c.timeOuts),
          CutRate(c.badReplies + c.timeOuts, c.sent)};
}

std::string TestRecordPrefix(const std::tm& day) {
  char date[48];
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
  return std::string("测试记录") + date;
}

int NextTestRecordNumber(const std::vector<std::string>& fileNames, const std::string& prefix) {
  const std::string mark = prefix + "第";
  int highest = 0;
  for (const auto& name : fileNames) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Lower-casing serves only the ".html" test, so the extension matches in any case. The prefix
    // plus 第 is compared against the name as it stands.
    if (lower.size() < 5 || lower.substr(lower.size() - 5) != ".html" || name.rfind(mark, 0) != 0) continue;
    // The whole number, not only its first two digits: 第100 follows 第99.
    size_t at = mark.size();
    int number = 0;
    size_t digits = 0;
    // At most six digits are read, so "第07.html" gives 7 and "第100.html" gives 100.
    while (at < name.size() && std::isdigit(static_cast<unsigned char>(name[at])) && digits < 6) {
      number = number * 10 + (name[at++] - '0');
      ++digits;
    }
    // A matching name with no digits after 第 is skipped. With no matches, highest stays 0 and the
    // result is 1.
    if (digits > 0) highest = std::max(highest, number);
  }
  return highest + 1;
}

std::string TestRecordFileName(const std::string& prefix, int number) {
  char digits[16];
  // %02d pads to at least two digits: 7 becomes "07", while 100 stays "100".
  std::snprintf(digits, sizeof digits, "%02d", number);
  return prefix + "第" + digits + ".html";
}

std::vector<std::string> TestRecordPage(const std::tm& day, int number,
                                        const std::vector<std::array<std::string, 8>>& rows) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%02d", number);
  // The date is the prefix without its title words, so the heading matches the file name's date.
  std::string date = TestRecordPrefix(day).substr(std::string("测试记录").size());
  std::vector<std::string> page;
  page.push_back("<h3 align=\"center\"><font COLOR=\"#A0A099\">测试记录</font></h3><h5 align=\"center\"><font COLOR=\"#A0A099\">" +
                 date + "第" + digits + "</font></h5>");
  // The file is CP936; a browser finds this within its first kilobyte.
  page.push_back("<meta charset=\"gbk\">");
  page.push_back("<table border=\"1\" cellspacing=\"0\" cellpadding=\"3\" align=\"center\">");
  page.push_back("<tr><th rowspan=\"2\">机号</th><th colspan=\"3\">已发送</th><th colspan=\"4\">已接收</th></tr>");
  page.push_back("<tr><th>总数</th><th>错误</th><th>误码率</th><th>总数</th><th>错误</th><th>超时</th><th>误码率</th></tr>");
  for (const auto& row : rows) {
    std::string line = "<tr>";
    for (const auto& cell : row) line += "<td align=\"center\">" + cell + "</td>";
    page.push_back(line + "</tr>");
  }
  page.push_back("</table>");
  return page;
}

std::string SaveTestRecord(const std::string& baseFolder, const std::tm& day,
                           const std::vector<std::array<std::string, 8>>& rows) {
  std::string folder = baseFolder + "/" + kTestRecordFolder;
  if (!platform::EnsureFolder(folder)) throw std::runtime_error("Cannot create " + folder);
  std::vector<std::string> names;
  std::error_code ignored;
  // An error while listing ends the walk, and only the names read so far count toward the next
  // number.
  for (std::filesystem::directory_iterator it(folder, ignored), end; !ignored && it != end; it.increment(ignored)) {
    std::error_code each;
    if (it->is_regular_file(each)) names.push_back(it->path().filename().string());
  }
  std::string prefix = TestRecordPrefix(day);
  int number = NextTestRecordNumber(names, prefix);
  std::string name = TestRecordFileName(prefix, number);
  std::vector<std::string> lines;
  // Each UTF-8 line is converted to CP936 to match the page's gbk charset declaration.
  for (const auto& line : TestRecordPage(day, number, rows)) lines.push_back(platform::Utf8ToCp936(line));
  // Renamed into place: a failed save leaves no half record that would
  // also take the record's number.
  if (!platform::ReplaceLines(folder, name, lines)) throw std::runtime_error("Cannot write " + folder + "/" + name);
  return folder + "/" + name;
}

}  // namespace rovan
