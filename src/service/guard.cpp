#include "service/guard.h"

#include <algorithm>
#include <memory>

#include "base/version.h"

namespace tw {
namespace {

const std::vector<std::string>& allowedHosts() {
  static const std::vector<std::string> hosts = {
      "127.0.0.1:" + std::to_string(kServicePort),
      "localhost:" + std::to_string(kServicePort),
  };
  return hosts;
}

bool member(const std::vector<std::string>& set, const std::string& value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

}  // namespace

const std::vector<std::string>& allowedOrigins() {
  static const std::vector<std::string> origins = {
      TW_DESIGNER_ORIGIN,
      TW_PREVIEW_ORIGIN,
      "http://127.0.0.1:" + std::to_string(kServicePort),
      "http://localhost:" + std::to_string(kServicePort),
  };
  return origins;
}

bool guardAdmits(http::ResponseWriter& w, http::Request& r) { return guardAdmitsWith(w, r, {}); }

bool guardAdmitsWith(http::ResponseWriter& w, http::Request& r, const GuardEvents& events) {
  if (!member(allowedHosts(), r.host)) {
    http::writeError(w, 403, "bad host");
    return false;
  }

  // The first Origin field; an empty one counts as none.
  const std::string origin = r.headers.get("Origin");
  if (!origin.empty()) {
    if (!member(allowedOrigins(), origin)) {
      http::writeError(w, 403, "origin not allowed");
      if (events.foreignRefused) events.foreignRefused(origin);
      return false;
    }
    w.header().set("Access-Control-Allow-Origin", origin);
    w.header().set("Vary", "Origin");
    w.header().set("Access-Control-Allow-Private-Network", "true");
  }

  // Browsers tell on every request where it comes from. One from another site that carries no
  // allowed Origin (an image, a script, a link, a form) never reaches a route; only following a
  // link to the test page itself works, so that the page can be linked to.
  const std::string site = r.headers.get("Sec-Fetch-Site");
  if (origin.empty() && (site == "cross-site" || site == "same-site") &&
      !(r.method == "GET" && r.path == "/" && r.headers.get("Sec-Fetch-Mode") == "navigate")) {
    http::writeError(w, 403, "forbidden");
    return false;
  }

  if (r.method == "OPTIONS") {
    w.header().set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    w.header().set("Access-Control-Allow-Headers", "Content-Type, X-Tarnwick");
    w.header().set("Access-Control-Max-Age", "600");
    w.writeHeader(204);
    return false;
  }

  if (r.method == "POST" && (origin.empty() || r.headers.get(kMarkerHeader) != kMarker)) {
    http::writeError(w, 403, "missing origin or header");
    return false;
  }

  // Opening a monitor opens (and resets) a board, so it needs the marker too, which no image,
  // script or link can send and no other site can add without a preflight.
  if (r.method == "GET" && r.path == "/monitor" && r.headers.get(kMarkerHeader) != kMarker) {
    http::writeError(w, 403, "forbidden");
    return false;
  }

  w.header().set("Cache-Control", "no-store");
  w.header().set("X-Content-Type-Options", "nosniff");
  // No answer of the service is meant to be shown inside another page's frame.
  w.header().set("X-Frame-Options", "DENY");
  // The designer's origins are the first two allowed ones.
  if (events.designerPassed && (origin == allowedOrigins()[0] || origin == allowedOrigins()[1]))
    events.designerPassed(origin);
  return true;
}

http::Handler guard(http::Handler inner) {
  auto next = std::make_shared<const http::Handler>(std::move(inner));
  return [next](http::ResponseWriter& w, http::Request& r) {
    if (guardAdmits(w, r)) (*next)(w, r);
  };
}

}  // namespace tw
