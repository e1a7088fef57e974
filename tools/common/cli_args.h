#pragma once
// Small helpers for the simulators' command lines.
#include <stdexcept>
#include <string>
#include <vector>

namespace tools {

// "7:KT:0012" split into `parts` fields at the first parts-1 colons (the
// last field keeps any further colons).
inline std::vector<std::string> SplitColonFields(const std::string& text, size_t parts) {
  std::vector<std::string> out;
  size_t at = 0;
  while (out.size() + 1 < parts) {
    size_t colon = text.find(':', at);
    if (colon == std::string::npos) throw std::invalid_argument("expected " + std::to_string(parts) + " fields: " + text);
    out.push_back(text.substr(at, colon - at));
    at = colon + 1;
  }
  out.push_back(text.substr(at));
  return out;
}

}  // namespace tools
