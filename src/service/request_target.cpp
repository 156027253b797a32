/*
 * Splits a request target and decodes its path. The split comes before the decoding, so that an
 * escaped "?" (%3F) stays in the path instead of starting the query. Errors are returned, not
 * thrown, and a path that does not decode fails the whole target.
 */
#include "service/request_target.h"

#include "base/text.h"

namespace tw::http {
namespace {

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

}  // namespace

Result<std::string> percentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // The bound lets an escape end the text: in "%41" i is 0 and 2 < 3 holds, giving 4 * 16 + 1 =
    // 65, "A"; in "%4" 2 < 2 fails and the escape is refused.
    const int hi = i + 2 < in.size() ? hexDigitValue(in[i + 1]) : -1;
    const int lo = i + 2 < in.size() ? hexDigitValue(in[i + 2]) : -1;
    if (hi < 0 || lo < 0) return Error("broken percent escape");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

Result<RequestTarget> parseTarget(std::string_view target) {
  RequestTarget out;
  std::string_view rest = target;
  bool absolute = false;
  if (rest.empty()) return Error("empty request target");
  if (rest.front() != '/') {
    const auto sep = rest.find("://");
    if (sep == std::string_view::npos || sep == 0)
      return Error("request target in an unknown form");
    for (std::size_t i = 0; i < sep; ++i)
      if (!isSchemeChar(rest[i], i == 0)) return Error("request target in an unknown form");
    rest.remove_prefix(sep + 3);
    const auto end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    out.host = std::string(authority);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    absolute = true;
  }
  const auto q = rest.find('?');
  std::string_view rawPath = rest.substr(0, q);
  if (absolute && rawPath.empty()) rawPath = "/";
  out.rawPath = std::string(rawPath);
  if (q != std::string_view::npos) out.query = std::string(rest.substr(q + 1));
  auto path = percentDecode(out.rawPath);
  if (!path) return path.error();
  out.path = std::move(*path);
  return out;
}

}  // namespace tw::http
