#pragma once
// The test tab's plain parts: the picture formats of its rates, the
// counting of each tick by the last frame's result, and the saved page.
#include <array>
#include <string>
#include <vector>

namespace dorvik {

// A number by a picture: "0" a digit always shown, "#" a digit shown only
// when significant, "." the decimal separator, anything else copied. The
// value is rounded to the picture's decimals. A value that would show no
// digit at all shows "0".
std::string FormatPicture(double value, const std::string& picture);

// The test result the receive side and the tick share.
enum TestResult : int { kEchoWrong = 0, kEchoCorrect = 1, kEchoAwaited = 2, kTestStarted = 3 };

// Columns 1 to 7 of a terminal's row as numbers (2 is never counted).
struct TestRow {
  int sent = 0, sendErrors = 0, expected = 0, wrong = 0, late = 0;
};

// One tick: counts the outcome of the previous frame; returns the result
// the next frame starts with.
int CountTick(TestRow& row, int result);

// The texts of columns 1 to 7.
std::array<std::string, 7> TestRowTexts(const TestRow& row);

// The saved page, line by line; `date` and `time` as the system writes
// them; the grid's rows with the header row first.
std::vector<std::string> TestPage(const std::string& date, const std::string& time,
                                  const std::vector<std::array<std::string, 8>>& rows);

}  // namespace dorvik
