// Request paths: the clean form is rooted, free of empty, "." and ".." segments, keeps a
// trailing slash, and is its own clean form, so the router never redirects to a path it would
// redirect again; a clean path is never redirected.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "recording_writer.h"
#include "service/router.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);

  const std::string clean = tw::cleanRequestPath(path);
  FUZZ_CHECK(!clean.empty() && clean.front() == '/');
  FUZZ_CHECK(clean.find("//") == std::string::npos);
  FUZZ_CHECK(clean.find("/./") == std::string::npos && clean.find("/../") == std::string::npos);
  const std::string_view tail = std::string_view(clean).substr(clean.rfind('/'));
  FUZZ_CHECK(tail != "/." && tail != "/..");
  if (clean != "/" && !path.empty()) FUZZ_CHECK((clean.back() == '/') == (path.back() == '/'));
  FUZZ_CHECK(tw::cleanRequestPath(clean) == clean);

  static const tw::Router router({
      {"/", tw::RouteKind::inline_,
       [](tw::http::ResponseWriter& w, tw::http::Request&) { w.writeHeader(404); }},
      {"/status", tw::RouteKind::inline_,
       [](tw::http::ResponseWriter& w, tw::http::Request&) { w.writeHeader(200); }},
  });
  for (const std::string* p : {&path, &clean}) {
    twtest::RecordingWriter w;
    tw::http::Request r;
    r.method = "GET";
    r.path = *p;
    r.rawPath = *p;
    router(w, r);
    if (*p == clean) {
      FUZZ_CHECK(w.code() != 301);
      FUZZ_CHECK(w.code() == (clean == "/status" ? 200 : 404));
    } else {
      FUZZ_CHECK(w.code() == 301);
      const std::string location = w.headers.get("Location");
      // Percent-encoded, so the header holds no control bytes, spaces or "?" and "#".
      FUZZ_CHECK(!location.empty() && location.front() == '/');
      for (unsigned char c : location) FUZZ_CHECK(c > 0x20 && c < 0x7F && c != '?' && c != '#');
    }
  }
  return 0;
}
