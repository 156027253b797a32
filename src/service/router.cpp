/*
 * Finds the route for a request in a fixed order: clean path, match, gate, handler. Each step that
 * fails answers the request itself and ends the dispatch, so the gate sees only clean paths that
 * have a route. Only a threaded handler is left for the caller to run.
 */
#include "service/router.h"

#include <utility>

#include "base/text.h"

namespace tw {
namespace {

bool keepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// The path as it goes into a Location header: every byte that may not stand there as it is,
// "%", "?" and "#" included, percent-encoded.
std::string escapePath(std::string_view path) {
  std::string out;
  // Unsigned, so that UTF-8 bytes count as 128 to 255 and are encoded.
  for (unsigned char c : path) {
    if (keepInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      appendHex(out, c, 2, true);
    }
  }
  return out;
}

}  // namespace

std::string cleanRequestPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(i, end - i);
    if (seg == "..") {
      // A ".." with nothing left to remove is dropped, so the path cannot climb above the root:
      // "/a//../../b/" becomes "/b/".
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    i = end + 1;
  }
  std::string out;
  for (auto seg : segments) {
    out += '/';
    out += seg;
  }
  // This also covers an empty path, for which back() below would be undefined.
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

Router::Router(std::vector<Route> routes, Gate gate)
    : routes_(std::move(routes)), gate_(std::move(gate)) {}

const http::Handler* Router::dispatch(http::ResponseWriter& w, http::Request& r) const {
  std::string clean = cleanRequestPath(r.path);
  if (clean != r.path) {
    std::string location = escapePath(clean);
    if (!r.query.empty()) location += "?" + r.query;
    w.header().set("Location", location);
    w.writeHeader(301);
    return nullptr;
  }
  const Route* best = nullptr;
  std::size_t bestLength = 0;
  for (const auto& route : routes_) {
    const std::string& pattern = route.pattern;
    if (pattern == r.path) {
      best = &route;
      break;
    }
    // "/files/" matches "/files/a" but not "/files". Of two equal patterns the first in the table
    // wins, here and in the exact match.
    if (!pattern.empty() && pattern.back() == '/' &&
        r.path.compare(0, pattern.size(), pattern) == 0 && pattern.size() > bestLength) {
      best = &route;
      bestLength = pattern.size();
    }
  }
  if (!best) {
    http::writeError(w, 404, "404 page not found");
    return nullptr;
  }
  if (gate_ && !gate_(w, r)) return nullptr;
  // The pointer leads into routes_, so it is valid only as long as the router lives.
  if (best->kind == RouteKind::threaded) return &best->handler;
  best->handler(w, r);
  return nullptr;
}

void Router::operator()(http::ResponseWriter& w, http::Request& r) const {
  if (const http::Handler* handler = dispatch(w, r)) (*handler)(w, r);
}

}  // namespace tw
