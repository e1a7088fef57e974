/*
 * Holds the test tab's Qt-free arithmetic. FormatPicture renders numbers by a picture, CountTick
 * folds the previous frame's echo result into a terminal's counters, and TestRowTexts turns those
 * counters into the grid's seven texts through FormatPicture. TestPage wraps the grid into an HTML
 * page.
 */
#include "dorvik/ui/test_results.h"

#include <cmath>
#include <cstdio>

namespace dorvik {

std::string FormatPicture(double value, const std::string& picture) {
  size_t point = picture.find('.');
  std::string integerPart = picture.substr(0, point == std::string::npos ? picture.size() : point);
  std::string fractionPart = point == std::string::npos ? std::string() : picture.substr(point + 1);
  int decimals = 0, integerZeros = 0;
  for (char c : fractionPart) decimals += (c == '0' || c == '#') ? 1 : 0;
  for (char c : integerPart) integerZeros += c == '0' ? 1 : 0;
  double scale = std::pow(10.0, decimals);
  // Rounding is done once on the magnitude, then split into whole and fraction: 3.14159 with
  // "00.00%" scales by 100 to 314, giving 3 and 14.
  auto scaled = static_cast<long long>(std::llround(std::fabs(value) * scale));
  long long whole = scaled / static_cast<long long>(scale);
  long long fraction = scaled % static_cast<long long>(scale);

  std::string integerDigits = whole == 0 ? std::string() : std::to_string(whole);
  if (static_cast<int>(integerDigits.size()) < integerZeros) {
    // Integer "0" places pad on the left, so 3 becomes "03"; a whole part of 0 contributes no
    // digit.
    integerDigits.insert(0, static_cast<size_t>(integerZeros) - integerDigits.size(), '0');
  }
  std::string fractionDigits;
  if (decimals > 0) {
    fractionDigits = std::to_string(fraction);
    // fraction is below scale, so it pads to exactly decimals digits: 5 with two decimals gives
    // "05".
    fractionDigits.insert(fractionDigits.begin(), static_cast<size_t>(decimals) - fractionDigits.size(), '0');
  }
  // Trailing "#" places drop their zeros; "0" places keep them.
  std::string places;
  for (char c : fractionPart) {
    if (c == '0' || c == '#') places += c;
  }
  // places and fractionDigits start equally long, so places is never empty here. With "##.##%",
  // 12.5 trims "50" to "5".
  while (!fractionDigits.empty() && places.back() == '#' && fractionDigits.back() == '0') {
    fractionDigits.pop_back();
    places.pop_back();
  }
  std::string number = integerDigits;
  if (!fractionDigits.empty()) number += "." + fractionDigits;
  // 0 with "##.##%" is left with no digits at all and becomes "0%".
  if (number.empty()) number.assign(1, '0');
  // A negative value that rounds to zero gets no minus sign.
  if (value < 0 && scaled != 0) number.insert(number.begin(), '-');

  // Characters of the picture that are no placeholders are copied in place.
  std::string prefix, suffix;
  size_t first = picture.find_first_of("0#.");
  size_t last = picture.find_last_of("0#.");
  if (first != std::string::npos) {
    // Only text before the first and after the last placeholder is kept. "00.00%" has no prefix
    // and the suffix "%", so the result is "03.14%".
    prefix = picture.substr(0, first);
    suffix = picture.substr(last + 1);
  }
  return prefix + number + suffix;
}

int CountTick(TestRow& row, int result) {
  switch (result) {
    case kTestStarted:
      // kTestStarted is set when a test starts, before any frame has gone out.
      return kEchoAwaited;  // the first tick counts nothing
    case kEchoCorrect:
      ++row.sent;
      ++row.expected;
      return kEchoAwaited;
    case kEchoWrong:
      ++row.sent;
      ++row.expected;
      ++row.wrong;
      return kEchoAwaited;
    // kEchoAwaited lands here: no echo came back before this tick, so the frame counts as late.
    default:  // no echo before this tick
      ++row.sent;
      ++row.expected;
      ++row.late;
      return kEchoAwaited;
  }
}

std::array<std::string, 7> TestRowTexts(const TestRow& row) {
  double sendRate = row.sent == 0 ? 0 : 100.0 * row.sendErrors / row.sent;
  // Wrong and late echoes both count as receive errors: 1 wrong and 1 late out of 8 expected gives
  // 25, shown as "25%".
  double receiveRate = row.expected == 0 ? 0 : 100.0 * (row.wrong + row.late) / row.expected;
  return {std::to_string(row.sent), std::to_string(row.sendErrors), FormatPicture(sendRate, "00.00%"),
          std::to_string(row.expected), std::to_string(row.wrong), std::to_string(row.late),
          FormatPicture(receiveRate, "##.##%")};
}

std::vector<std::string> TestPage(const std::string& date, const std::string& time,
                                  const std::vector<std::array<std::string, 8>>& rows) {
  std::string table = "<table align=\"center\"  border=\"0\" cellpadding=\"0\" cellspacing=\"1\" bgcolor=\"#000000\">";
  for (size_t r = 0; r < rows.size(); ++r) {
    table += "<tr>";
    for (const auto& cell : rows[r]) {
      // The first row is the header and gets the darker td1 class.
      table += r == 0 ? "<td class=\"td1\" align=\"center\" valign=\"middle\">" : "<td align=\"center\" valign=\"middle\">";
      table += cell + "</td>";
    }
    table += "</tr>";
  }
  table += "</table>";
  // The page is CP936; without this a browser takes it for another code.
  return {"<html>",
          "<head>",
          "<meta charset=\"gbk\">",
          "<title>" + date + time + " Test Result:</title>",
          "<style type=\"text/css\">",
          "td{background:#EEEEEE; padding-left:3px; padding-right:3px; width:60; height:30px;}",
          ".td1{background:#CCCCCC}",
          "</style>",
          "</head>",
          "<body>",
          "<p align=\"center\">测试结果 " + date + " " + time + "</p><hr /><br />",
          table,
          "</body>",
          "</html>"};
}

}  // namespace dorvik
