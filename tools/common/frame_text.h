#pragma once
#include <string>
#include <string_view>

namespace tools {

// "00 01 FE FF": bytes as hexadecimal pairs for readable traffic lines.
std::string HexBytes(std::string_view bytes);
// Parses "00 01 fe ff" or "0001FEFF"; throws std::invalid_argument.
std::string ParseHex(std::string_view text);

}  // namespace tools
