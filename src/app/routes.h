// The service's route table: every path it answers, each route behind its own request guard.
// main builds it once from the handlers it made; the handler it returns may be called from any
// thread.
#pragma once

#include "service/http.h"

namespace tw {

// "/" (the test page and every path no other route takes), "/status", "/ports", "/flash" and
// "/monitor", registered in that order.
http::Handler buildRoutes(http::Handler status, http::Handler ports, http::Handler flash,
                          http::Handler monitor);

}  // namespace tw
