/*
 * Lays answer text out in 20-byte screen lines and 50-byte pieces, moving to the next line any
 * double-byte character that would straddle a line end.
 */
#include "rovan/translation/answer_layout.h"

#include <algorithm>
#include <cstdint>

namespace rovan {

std::string WrapText20(std::string text) {
  // Positions are counted from 1 as on the terminal's screen.
  size_t a = 1;
  while (text.size() > a) {
    bool inCharacter = false;  // the last byte scanned opened a double-byte character
    size_t last = std::min(text.size(), a + 19);
    // A byte above 0x80 opens a character, and the byte after it is skipped as its second half,
    // whatever its value.
    for (size_t i = a; i <= last; ++i) {
      if (inCharacter) {
        inCharacter = false;
      } else if (static_cast<uint8_t>(text[i - 1]) > 0x80) {
        inCharacter = true;
      }
    }
    a = std::min(text.size(), a + 20);
    // When the 20th byte of a full line opens a character, a blank is put before it. With 19 ASCII
    // bytes and then a character, the blank lands at 20 and the character at 21-22, and the text
    // grows by one.
    if (inCharacter && a % 20 == 1) text.insert(a - 2, 1, ' ');
  }
  return text;
}

std::vector<std::string> SplitAnswer(const std::vector<std::string>& lines) {
  std::vector<std::string> pieces;
  std::string running;
  for (const auto& line : lines) {
    std::string screen = line.size() <= kScreenLineBytes ? line : WrapText20(line);
    size_t padded = (screen.size() + kScreenLineBytes - 1) / kScreenLineBytes * kScreenLineBytes;
    // Each line takes whole screen lines, an empty one 20 blanks; a 25-byte line, once wrapped,
    // fills 40.
    screen.resize(std::max(padded, kScreenLineBytes), ' ');
    running += screen;
    // Lines run on across pieces: three 20-byte lines give one 50-byte piece and carry 10 bytes
    // over.
    while (running.size() >= kPieceBytes) {
      pieces.push_back(running.substr(0, kPieceBytes));
      running.erase(0, kPieceBytes);
    }
  }
  if (!running.empty()) pieces.push_back(running);
  return pieces;
}

std::vector<std::string> TextPieces(const std::string& text) {
  std::string wrapped = WrapText20(text);
  std::vector<std::string> pieces;
  // Empty text gives no pieces.
  for (size_t at = 0; at < wrapped.size(); at += kPieceBytes) pieces.push_back(wrapped.substr(at, kPieceBytes));
  return pieces;
}

}  // namespace rovan
