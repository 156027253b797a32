#include "service/guard.h"

#include <algorithm>
#include <utility>

namespace tw {
namespace {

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
  if (!member(policy.hosts, r.host)) {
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
  // link to the linkable page works.
  const std::string site = r.headers.get("Sec-Fetch-Site");
  if (origin.empty() && (site == "cross-site" || site == "same-site") &&
      !(r.method == "GET" && r.path == policy.linkablePath &&
        r.headers.get("Sec-Fetch-Mode") == "navigate")) {
    http::writeError(w, 403, "forbidden");
    return false;
  }

  if (r.method == "OPTIONS") {
    w.header().set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    w.header().set("Access-Control-Allow-Headers", "Content-Type, " + policy.markerHeader);
    w.header().set("Access-Control-Max-Age", "600");
    w.writeHeader(204);
    return false;
  }

  const bool marked = r.headers.get(policy.markerHeader) == policy.markerValue;
  if (r.method == "POST" && (origin.empty() || !marked)) {
    http::writeError(w, 403, "missing origin or header");
    return false;
  }

  if (r.method == "GET" && member(policy.markedGets, r.path) && !marked) {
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
