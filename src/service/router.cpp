#include "service/router.h"

#include <memory>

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

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(i, end - i);
    if (seg == "..") {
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
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

http::Handler makeRouter(std::vector<std::pair<std::string, http::Handler>> routes) {
  auto table =
      std::make_shared<const std::vector<std::pair<std::string, http::Handler>>>(std::move(routes));
  return [table](http::ResponseWriter& w, http::Request& r) {
    std::string clean = cleanPath(r.path);
    if (clean != r.path) {
      std::string location = escapePath(clean);
      if (!r.query.empty()) location += "?" + r.query;
      w.header().set("Location", location);
      w.writeHeader(301);
      return;
    }
    const http::Handler* best = nullptr;
    std::size_t bestLength = 0;
    for (const auto& [pattern, handler] : *table) {
      if (pattern == r.path) {
        best = &handler;
        break;
      }
      if (!pattern.empty() && pattern.back() == '/' &&
          r.path.compare(0, pattern.size(), pattern) == 0 && pattern.size() > bestLength) {
        best = &handler;
        bestLength = pattern.size();
      }
    }
    if (!best) {
      http::writeError(w, 404, "404 page not found");
      return;
    }
    (*best)(w, r);
  };
}

}  // namespace tw
