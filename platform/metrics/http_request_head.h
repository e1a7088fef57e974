#pragma once
// The head of one HTTP request as its bytes arrive, apart from the sockets:
// the request line and the headers up to the blank line, within a size
// limit so that no client can make us hold more.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

inline constexpr size_t kHttpRequestHeadLimit = 8192;

class HttpRequestHead {
 public:
  enum class Result { NeedMore, Complete, TooLarge, Malformed };

  // Takes bytes from the client; once Complete (or refused) the rest is
  // not looked at.
  Result Feed(std::string_view bytes);
  const std::string& Method() const { return method_; }
  // The target without its query: "/metrics".
  const std::string& Path() const { return path_; }

 private:
  Result Parse(size_t lineEnd);

  std::string buffer_;
  std::string method_;
  std::string path_;
  Result result_ = Result::NeedMore;
};

// A whole response that closes the connection; the body is left out for HEAD.
std::string HttpResponse(int status, std::string_view reason, std::string_view contentType, std::string_view body,
                         bool withBody = true);

}  // namespace platform
