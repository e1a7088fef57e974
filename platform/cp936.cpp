#include "platform/cp936.h"

#include <iconv.h>

#include <cerrno>

namespace platform {

namespace {
// Converts with iconv, replacing each byte that cannot be converted.
std::string Convert(const char* to, const char* from, const std::string& input, const std::string& replacement) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return input;
  std::string output;
  output.reserve(input.size() * 2);
  char* in = const_cast<char*>(input.data());
  size_t inLeft = input.size();
  char buffer[512];
  while (inLeft > 0) {
    char* out = buffer;
    size_t outLeft = sizeof buffer;
    size_t result = iconv(cd, &in, &inLeft, &out, &outLeft);
    output.append(buffer, static_cast<size_t>(out - buffer));
    if (result == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL (truncated sequence): skip one byte and go on.
      output += replacement;
      ++in;
      --inLeft;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return output;
}
}  // namespace

std::string Cp936ToUtf8(const std::string& cp936) { return Convert("UTF-8", "GBK", cp936, "\xEF\xBF\xBD"); }

std::string Utf8ToCp936(const std::string& utf8) { return Convert("GBK", "UTF-8", utf8, "?"); }

}  // namespace platform
