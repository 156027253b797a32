// The request target of an HTTP/1.1 request line, taken apart: percent decoding and the split
// of an origin-form ("/path?query") or absolute-form ("http://host/path?query") target into its
// path, query and host. Pure functions, safe on any input. Boost.URL's parsers would refuse
// targets that browsers send and this server answers today ("|", "{" or raw UTF-8 bytes in a
// query), so the split and the decoding stay this small and this lenient.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tw::http {

struct RequestTarget {
  std::string path;     // percent-decoded
  std::string rawPath;  // as sent; "/" for an absolute-form target without a path
  std::string query;    // the text after the first "?", without it
  std::string host;     // the authority of an absolute-form target (without user info), else empty
};

// Every "%" followed by two hex digits becomes the byte they name; every other byte stays. An
// error when a "%" is not followed by two hex digits.
Result<std::string> percentDecode(std::string_view in);

// An error for any other form than those two (the server-wide "*" included) and for a path with
// a broken percent escape. The query is not decoded.
Result<RequestTarget> parseTarget(std::string_view target);

}  // namespace tw::http
