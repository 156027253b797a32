// Request targets: a target that parses gives back its parts exactly (the path decoded from the
// raw path, the query as sent), percent decoding refuses exactly the broken escapes and undoes
// any encoding, and a redirect the router makes for a path that is not clean names, once read
// back as a target, that path's clean form with the query kept.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "recording_writer.h"
#include "service/request_target.h"
#include "service/router.h"

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether every "%" of s starts an escape, and how many escapes there are.
bool escapesWhole(std::string_view s, std::size_t& escapes) {
  escapes = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    ++escapes;
    i += 2;
  }
  return true;
}

std::string encodeAll(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

int route(const std::string& path, const std::string& query, std::string& location) {
  static const tw::Router router({
      {"/", tw::RouteKind::inline_,
       [](tw::http::ResponseWriter& w, tw::http::Request&) { w.writeHeader(404); }},
      {"/status", tw::RouteKind::inline_,
       [](tw::http::ResponseWriter& w, tw::http::Request&) { w.writeHeader(200); }},
  });
  twtest::RecordingWriter w;
  tw::http::Request r;
  r.method = "GET";
  r.path = path;
  r.query = query;
  router(w, r);
  location = w.headers.get("Location");
  return w.code();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  std::size_t escapes = 0;
  const bool whole = escapesWhole(input, escapes);
  auto decoded = tw::http::percentDecode(input);
  FUZZ_CHECK(decoded.ok() == whole);
  if (decoded.ok()) FUZZ_CHECK(decoded->size() == input.size() - 2 * escapes);
  auto back = tw::http::percentDecode(encodeAll(input));
  FUZZ_CHECK(back.ok() && *back == input);

  // A request line carries no white space or control byte in its target (the parser refuses
  // them), so targets are read only from what can arrive.
  for (unsigned char c : input)
    if (c <= 0x20 || c == 0x7f) return 0;
  auto target = tw::http::parseTarget(input);
  if (!target.ok()) return 0;
  FUZZ_CHECK(!target->rawPath.empty() && target->rawPath.front() == '/');
  FUZZ_CHECK(target->rawPath.find('?') == std::string::npos);
  auto path = tw::http::percentDecode(target->rawPath);
  FUZZ_CHECK(path.ok() && *path == target->path);
  if (input.front() == '/') {
    FUZZ_CHECK(target->host.empty());
    FUZZ_CHECK(input == target->rawPath || input == target->rawPath + "?" + target->query);
  } else {
    FUZZ_CHECK(target->host.find_first_of("/?@") == std::string::npos);
    FUZZ_CHECK(input.find("://") != std::string::npos);
  }

  std::string location;
  const int code = route(target->path, target->query, location);
  if (code != 301) return 0;
  auto again = tw::http::parseTarget(location);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->host.empty());
  FUZZ_CHECK(again->path == tw::cleanRequestPath(target->path));
  FUZZ_CHECK(again->query == target->query);
  std::string next;
  FUZZ_CHECK(route(again->path, again->query, next) != 301);
  return 0;
}
