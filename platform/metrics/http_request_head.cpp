/*
 * Gathers a request head over any number of Feed calls and keeps at most one byte past the limit.
 * Once a blank line appears, only the request line is parsed, into a method and a path. The result
 * sticks: later calls return it unchanged. HttpResponse builds a whole response that closes the
 * connection.
 */
#include "platform/metrics/http_request_head.h"

#include <algorithm>

namespace platform {

HttpRequestHead::Result HttpRequestHead::Feed(std::string_view bytes) {
  if (result_ != Result::NeedMore) return result_;
  // Backs up three bytes so that a terminator split across calls is found: "\r\n\r" in one call,
  // then "\n".
  size_t searchFrom = buffer_.size() >= 3 ? buffer_.size() - 3 : 0;
  // Appends only up to limit+1 bytes in all. For example, with 8000 held and 500 arriving, 193 are
  // kept.
  buffer_.append(bytes.substr(0, kHttpRequestHeadLimit + 1 - std::min(buffer_.size(), kHttpRequestHeadLimit + 1)));
  // The head ends at a blank line; bare line feeds are taken too.
  size_t crlf = buffer_.find("\r\n\r\n", searchFrom);
  size_t lf = buffer_.find("\n\n", searchFrom);
  size_t end = std::min(crlf, lf);
  if (end == std::string::npos) {
    result_ = buffer_.size() > kHttpRequestHeadLimit ? Result::TooLarge : Result::NeedMore;
    return result_;
  }
  // A blank line found, but one that starts past the limit, still counts as too large.
  if (end > kHttpRequestHeadLimit) {
    result_ = Result::TooLarge;
    return result_;
  }
  result_ = Parse(buffer_.find('\n'));
  buffer_.clear();
  return result_;
}

HttpRequestHead::Result HttpRequestHead::Parse(size_t lineEnd) {
  std::string line = buffer_.substr(0, lineEnd);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // "METHOD target HTTP/x.y"
  size_t first = line.find(' ');
  size_t second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
  // Needs a non-empty method, a second space, and "HTTP/" right after it.
  if (first == 0 || second == std::string::npos || line.compare(second + 1, 5, "HTTP/") != 0) return Result::Malformed;
  std::string target = line.substr(first + 1, second - first - 1);
  if (target.empty() || target.front() != '/') return Result::Malformed;
  method_ = line.substr(0, first);
  // Drops the query: "/metrics?x=1" becomes "/metrics".
  path_ = target.substr(0, target.find('?'));
  return Result::Complete;
}

std::string HttpResponse(int status, std::string_view reason, std::string_view contentType, std::string_view body,
                         bool withBody) {
  std::string response = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  response += "Content-Type: " + std::string(contentType) + "\r\n";
  response += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  response += "Connection: close\r\n\r\n";
  if (withBody) response += body;
  return response;
}

}  // namespace platform
