// The built-in test page served at "/": one self-contained HTML document embedded into the
// binary at build time, so nothing is read from disk. handlePage may be called from any
// request thread; it keeps no state.
#pragma once

#include <string_view>

#include "service/http.h"

namespace tw {

// The page's bytes (generated from resources/page.html by cmake/embed.cmake).
std::string_view pageHtml();

// The exact text of the Content-Security-Policy header sent with the page. frame-ancestors
// 'none' (with X-Frame-Options: DENY for older browsers) keeps another site from framing the page
// invisibly over its own buttons: a click inside the frame would carry the page's own origin and
// pass the guard.
inline constexpr const char* kPageCSP =
    "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src data:; frame-ancestors 'none'";

// Answers the catch-all route: the page for the path "/" (any method), and the plain-text
// 404 "404 page not found" for every other path.
void handlePage(http::ResponseWriter& w, http::Request& r);

}  // namespace tw
