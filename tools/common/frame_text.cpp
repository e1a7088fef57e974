/*
 * Converts between raw bytes and readable hexadecimal text for traffic lines: HexBytes writes each
 * byte as two upper-case digits separated by blanks, and ParseHex reads such text back in either
 * case.
 */
#include "tools/common/frame_text.h"

#include <cctype>
#include <stdexcept>

namespace tools {

std::string HexBytes(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  for (unsigned char c : bytes) {
    if (!text.empty()) text += ' ';
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

std::string ParseHex(std::string_view text) {
  std::string bytes;
  int high = -1;
  for (char c : text) {
    // Separators are skipped anywhere, even inside a pair, so "0-1" still gives the single byte
    // 0x01.
    if (c == ' ' || c == ':' || c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw std::invalid_argument("not hexadecimal: " + std::string(text));
    int value = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (high < 0) {
      high = value;
    } else {
      bytes += static_cast<char>(high * 16 + value);
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits: " + std::string(text));
  return bytes;
}

}  // namespace tools
