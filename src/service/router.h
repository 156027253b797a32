// The route table in front of every handler. A path that is not in clean form is redirected to
// its clean form first; then a pattern matches its own path exactly, except that a pattern
// ending in "/" matches every path below it, the longest such pattern winning ("/" is the
// catch-all). Each route says whether its handler may block: the server answers a route that
// never blocks on the I/O thread that read the request, and gives a route that may block a
// thread of its own. Built once at start, read-only afterwards, safe to use from many threads.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "service/http.h"

namespace tw {

// Where a route's handler runs. There is no default: every route names its kind.
enum class RouteKind {
  // Never blocks (no child, no lock held by a job, no wait): runs on the I/O thread that read
  // the request, which writes nothing else meanwhile.
  inline_,
  // May block, for hours if need be (a child process, a download, a wait on another request):
  // runs on a thread of its own, with a request context that the client's going cancels.
  threaded,
};

struct Route {
  // The only way to make a route, so that one without a kind does not compile.
  Route(std::string pattern, RouteKind kind, http::Handler handler)
      : pattern(std::move(pattern)), kind(kind), handler(std::move(handler)) {}

  std::string pattern;
  RouteKind kind;
  http::Handler handler;
};

// Runs before every route's handler, on the I/O thread (it must never block); true lets the
// handler run, false means it has answered the request itself.
using Gate = std::function<bool(http::ResponseWriter&, http::Request&)>;

class Router {
 public:
  // gate, when set, checks every request that reaches a route (not the redirects).
  explicit Router(std::vector<Route> routes, Gate gate = nullptr);

  // Answers on the calling thread what never blocks: the redirect of a path that is not clean,
  // the 404 when no route matches, the gate's own answers and every inline route. Returns the
  // handler of a threaded route that the request has reached, not yet run, or nullptr once the
  // request is answered.
  const http::Handler* dispatch(http::ResponseWriter& w, http::Request& r) const;

  // dispatch, then a threaded route's handler too, all on the calling thread.
  void operator()(http::ResponseWriter& w, http::Request& r) const;

 private:
  std::vector<Route> routes_;
  Gate gate_;
};

// The clean form of a request's path, to which the router redirects one that is not clean:
// rooted, no "." or ".." segments, no repeated slashes, a trailing slash kept (except that the
// root stays "/").
std::string cleanRequestPath(std::string_view path);

}  // namespace tw
