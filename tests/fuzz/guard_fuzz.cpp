// Requests as a hostile page or local program might shape them, given as lines: the method,
// the host, then header fields "Name: value". The guard answers each with one of its known
// answers, runs the handler only for requests it must let through, and never hands CORS
// headers to an origin it does not allow.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/origins.h"
#include "base/version.h"
#include "fuzz_check.h"
#include "recording_writer.h"
#include "service/guard.h"

namespace {

std::string_view nextLine(std::string_view& in) {
  std::size_t end = in.find('\n');
  std::string_view line = in.substr(0, end);
  in = end == std::string_view::npos ? std::string_view() : in.substr(end + 1);
  return line;
}

bool isAllowed(const std::string& origin) {
  const tw::GuardPolicy policy = tw::guardPolicy();
  for (const auto* list : {&policy.reportedOrigins, &policy.otherOrigins})
    if (std::find(list->begin(), list->end(), origin) != list->end()) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  tw::http::Request r;
  r.method = std::string(nextLine(in));
  r.host = std::string(nextLine(in));
  r.target = r.path = r.rawPath = "/status";
  while (!in.empty()) {
    std::string_view field = nextLine(in);
    std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.add(field.substr(0, colon), value);
  }

  bool ran = false;
  static tw::http::Handler inner;
  inner = [&ran](tw::http::ResponseWriter& w, tw::http::Request&) {
    ran = true;
    w.write("inner");
  };
  static const tw::Router guarded(
      {{"/", tw::RouteKind::inline_,
        [](tw::http::ResponseWriter& w, tw::http::Request& req) { inner(w, req); }}},
      tw::guardGate(tw::guardPolicy()));

  twtest::RecordingWriter w;
  guarded(w, r);

  const std::string port = std::to_string(tw::kServicePort);
  const bool hostOK = r.host == "127.0.0.1:" + port || r.host == "localhost:" + port;
  const std::string origin = r.headers.get("Origin");
  const bool originOK = origin.empty() || isAllowed(origin);
  const bool markerOK = r.headers.get(tw::kMarkerHeader) == tw::kMarker;
  const std::string site = r.headers.get("Sec-Fetch-Site");
  const bool fromOtherSite = site == "cross-site" || site == "same-site";

  if (ran) {
    FUZZ_CHECK(hostOK && originOK && r.method != "OPTIONS");
    if (r.method == "POST") FUZZ_CHECK(!origin.empty() && markerOK);
    // Another site's request reaches a route only with an allowed Origin (the path here is no
    // page a link may open).
    if (fromOtherSite) FUZZ_CHECK(!origin.empty());
    FUZZ_CHECK(w.code() == 200 && w.body == "inner");
    FUZZ_CHECK(w.sentHeaders().get("Cache-Control") == "no-store");
  } else if (w.code() == 204) {
    FUZZ_CHECK(hostOK && originOK && r.method == "OPTIONS" && w.body.empty());
    FUZZ_CHECK(!(fromOtherSite && origin.empty()));
  } else {
    FUZZ_CHECK(w.code() == 403);
    FUZZ_CHECK(w.body == "bad host\n" || w.body == "origin not allowed\n" ||
               w.body == "missing origin or header\n" || w.body == "forbidden\n");
    if (w.body == "forbidden\n") FUZZ_CHECK(hostOK && originOK && fromOtherSite && origin.empty());
    FUZZ_CHECK((w.body == "bad host\n") == !hostOK);
    if (hostOK) FUZZ_CHECK((w.body == "origin not allowed\n") == !originOK);
  }
  // A requested host that is not ours never reaches the handler, whatever else it sends.
  if (!hostOK) FUZZ_CHECK(!ran && w.code() == 403);

  const auto& sent = w.sentHeaders();
  if (sent.has("Access-Control-Allow-Origin")) {
    FUZZ_CHECK(sent.count("Access-Control-Allow-Origin") == 1);
    FUZZ_CHECK(sent.get("Access-Control-Allow-Origin") == origin && isAllowed(origin));
  } else {
    FUZZ_CHECK(!hostOK || origin.empty() || !isAllowed(origin));
  }
  return 0;
}
