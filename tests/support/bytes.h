#pragma once
// Byte strings for tests, written as hexadecimal.
#include <string>

#include "tools/common/frame_text.h"

namespace testing_support {

inline std::string Hex(const char* text) { return tools::ParseHex(text); }
inline std::string ToHex(const std::string& bytes) { return tools::HexBytes(bytes); }

}  // namespace testing_support
