// The route table in front of every handler. A path that is not in clean form is redirected to
// its clean form first; then a pattern matches its own path exactly, except that a pattern
// ending in "/" matches every path below it, the longest such pattern winning ("/" is the
// catch-all). Built once at start; the returned handler is safe to call from many threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/http.h"

namespace tw {

http::Handler makeRouter(std::vector<std::pair<std::string, http::Handler>> routes);

// The clean form of a path: rooted, no "." or ".." segments, no repeated slashes, a trailing
// slash kept (except that the root stays "/").
std::string cleanPath(std::string_view path);

}  // namespace tw
