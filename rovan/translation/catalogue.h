#pragma once
// The catalogue of request types: the four-byte request code that heads an
// exchange-file record, and the field widths that cut a request's data.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rovan {

struct CatalogueEntry {
  std::string code;  // exactly four CP936 bytes
  std::vector<int> widths;
};

CatalogueEntry Lookup(uint8_t type);

// Cuts `data` by `widths` into fields joined by single blanks; bytes beyond
// the widths are dropped and fields are not trimmed.
std::string SplitFields(std::string_view data, const std::vector<int>& widths);

// An order record longer than 31 bytes ends in hour, minute and second, each
// sent plus one: they become "HH:MM:SS".
std::string FormatTimeTail(const std::string& line, int recordLength);

}  // namespace rovan
