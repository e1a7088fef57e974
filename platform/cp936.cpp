#include "platform/cp936.h"

#include <iconv.h>

#include <cerrno>

namespace platform {

namespace {
// One converter per direction and thread, opened on the thread's first
// use and kept: opening one costs far more than a short conversion.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (Usable()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool Usable() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t Get() const { return cd_; }

 private:
  iconv_t cd_;
};

// Converts with iconv, replacing each byte that cannot be converted; with
// no replacement, the first such byte ends it with nullopt.
std::optional<std::string> Convert(const Converter& converter, const std::string& input,
                                   const std::optional<std::string>& replacement) {
  if (!converter.Usable()) return input;
  iconv_t cd = converter.Get();
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // a fresh start whatever came before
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
      if (!replacement) return std::nullopt;
      output += *replacement;
      ++in;
      --inLeft;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  return output;
}
}  // namespace

std::string Cp936ToUtf8(const std::string& cp936) {
  thread_local Converter toUtf8("UTF-8", "GBK");
  return *Convert(toUtf8, cp936, "\xEF\xBF\xBD");
}

std::string Utf8ToCp936(const std::string& utf8) {
  thread_local Converter toCp936("GBK", "UTF-8");
  return *Convert(toCp936, utf8, "?");
}

std::optional<std::string> Utf8ToCp936Exactly(const std::string& utf8) {
  thread_local Converter toCp936("GBK", "UTF-8");
  if (!toCp936.Usable()) return std::nullopt;
  return Convert(toCp936, utf8, std::nullopt);
}

}  // namespace platform
