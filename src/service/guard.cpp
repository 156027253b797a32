#include "service/guard.h"

#include <algorithm>
#include <utility>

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

bool guardAdmits(http::ResponseWriter& w, http::Request& r, const GuardPolicy& policy) {
  // The first Origin field; an empty one counts as none.
  const std::string origin = r.headers.get("Origin");
  const bool foreign = !origin.empty() && !member(policy.reportedOrigins, origin) &&
                       !member(policy.otherOrigins, origin);
  auto refuseForeign = [&] {
    if (foreign && policy.events.foreignRefused) policy.events.foreignRefused(origin);
  };
  // A page that renamed its own host to this address (DNS rebinding) is refused for the host,
  // and is still told of as a foreign page.
  if (!member(allowedHosts(), r.host)) {
    http::writeError(w, 403, "bad host");
    refuseForeign();
    return false;
  }

  if (!origin.empty()) {
    if (foreign) {
      http::writeError(w, 403, "origin not allowed");
      refuseForeign();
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
  if (policy.events.designerPassed && member(policy.reportedOrigins, origin))
    policy.events.designerPassed(origin);
  return true;
}

}  // namespace

Gate guardGate(GuardPolicy policy) {
  return [policy = std::move(policy)](http::ResponseWriter& w, http::Request& r) {
    return guardAdmits(w, r, policy);
  };
}

}  // namespace tw
