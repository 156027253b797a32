// The request guard that every route passes: it admits only requests addressed to the
// service's own loopback host, answers cross-origin and private-network preflights for the
// allowed origins, and lets a POST through only with an allowed origin and the marker header.
// It keeps no state; the wrapped handler may be called from many threads.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "service/http.h"

namespace tw {

// The checks alone: true when the request may go on to its handler (the common headers are set
// then); false when the guard has answered it (a refusal or a preflight). Never blocks.
bool guardAdmits(http::ResponseWriter& w, http::Request& r);

// Who the guard tells about the origins it sees: a request from one of the designer's two
// origins that it admitted, a request whose foreign Origin it refused. Either may be empty;
// both are called on the I/O thread and must not block.
struct GuardEvents {
  std::function<void(const std::string& origin)> designerPassed;
  std::function<void(const std::string& origin)> foreignRefused;
};
bool guardAdmitsWith(http::ResponseWriter& w, http::Request& r, const GuardEvents& events);

// inner behind the checks.
http::Handler guard(http::Handler inner);

// The web origins that may call the service: the hosted designer's two HTTPS origins (build
// settings) and the service's own two loopback origins. Built on first use, read-only after.
const std::vector<std::string>& allowedOrigins();

}  // namespace tw
