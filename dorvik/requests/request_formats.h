#pragma once
// The 28 request codes and how each request's data becomes lines of the
// request file: fields cut at fixed offsets, joined by a format string.
#include <string>
#include <string_view>
#include <vector>

namespace dorvik {

// True for the 28 codes (exact comparison, blanks included: "DC  ").
bool IsRequestCode(const std::string& code);

// Line 1 and the further lines for a request. `data` is the request data as
// received (terminal number as three digits, then the fields); bytes beyond
// it read as blanks.
std::vector<std::string> RequestLines(const std::string& code, std::string_view data);

}  // namespace dorvik
