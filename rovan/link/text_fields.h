#pragma once
// Cutting fixed-width text fields, as the register and exchange files need.
#include <string>
#include <string_view>

namespace rovan {

// `text` without blanks at either end.
inline std::string TrimBlanks(std::string_view text) {
  size_t begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return {};
  return std::string(text.substr(begin, text.find_last_not_of(' ') - begin + 1));
}

// `count` bytes from `from` (fewer at the end; none past it).
inline std::string Columns(std::string_view text, size_t from, size_t count) {
  return from < text.size() ? std::string(text.substr(from, count)) : std::string();
}

}  // namespace rovan
