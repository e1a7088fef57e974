#pragma once
// Code page 936 (GBK) is the system's text inside; these convert at the edges.
#include <optional>
#include <string>

namespace platform {

// Invalid bytes become U+FFFD; never throws.
std::string Cp936ToUtf8(const std::string& cp936);
// Characters without a GBK form become '?'; never throws.
std::string Utf8ToCp936(const std::string& utf8);
// The CP936 form of the whole text; nullopt when a character has none or
// the text is no valid UTF-8 (for text that must arrive as it was sent).
std::optional<std::string> Utf8ToCp936Exactly(const std::string& utf8);

}  // namespace platform
