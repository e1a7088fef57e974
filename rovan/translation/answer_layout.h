#pragma once
// Laying answer text out on the terminal's screen: 20-byte lines, and pieces
// of 50 bytes (a screen of 4 pieces holds 10 lines).
#include <string>
#include <vector>

namespace rovan {

inline constexpr size_t kScreenLineBytes = 20;
inline constexpr size_t kPieceBytes = 50;

// Inserts a blank wherever a double-byte character would straddle the end of
// a 20-byte line, so that the character begins the next line.
std::string WrapText20(std::string text);

// Answer lines padded (or wrapped and padded) to whole screen lines and cut
// into pieces of 50 bytes; the last piece may be shorter.
std::vector<std::string> SplitAnswer(const std::vector<std::string>& lines);

// Free text wrapped and cut into pieces of 50 bytes without filling up lines.
std::vector<std::string> TextPieces(const std::string& text);

}  // namespace rovan
