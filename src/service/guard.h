// The request guard that every route passes: it admits only requests addressed to the hosts
// its policy names, answers cross-origin and private-network preflights for the origins the
// policy allows, and lets a POST through only with an allowed origin and the marker header. It
// keeps no state of its own; the gate may be called from many threads.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "service/http.h"
#include "service/router.h"

namespace tw {

// Who the guard tells about the origins it sees: a request from one of the reported origins
// that it admitted, a request whose foreign Origin it refused. Either may be empty; both are
// called on the I/O thread and must not block.
struct GuardEvents {
  std::function<void(const std::string& origin)> designerPassed;
  std::function<void(const std::string& origin)> foreignRefused;
};

// What the guard admits, which the program decides. Read-only once the gate holds it.
struct GuardPolicy {
  // The web origins admitted: those whose admitted requests events.designerPassed hears of, and
  // the others.
  std::vector<std::string> reportedOrigins;
  std::vector<std::string> otherOrigins;
  // The Host values a request may carry; any other is refused, which keeps out a page that
  // points its own name at this address.
  std::vector<std::string> hosts;
  // The header, and its value, that a POST must carry, and a GET of a markedGets path: no
  // image, script, link or form can send it, and no other site can add it without a preflight.
  std::string markerHeader;
  std::string markerValue;
  std::vector<std::string> markedGets;
  // The path that another site may link to (a navigation, never an image or a script).
  std::string linkablePath;
  GuardEvents events;
};

// The router's gate of the guard's checks with policy: it lets the request go on to its handler
// (true; the common headers are set then), or answers it itself (false: a refusal or a
// preflight). Never blocks.
Gate guardGate(GuardPolicy policy);

}  // namespace tw
