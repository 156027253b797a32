// The service's route table: every path it answers, all behind the one request guard.
// main builds it once from the handlers it made and hands it to the server.
#pragma once

#include "service/guard.h"
#include "service/http.h"
#include "service/router.h"

namespace tw {

// "/" (the test page and every path no other route takes), "/status", "/ports", "/flash",
// "/monitor", "/flash-many" and "/doctor", registered in that order. The guard tells events what
// it sees.
// The page and the status answer on the I/O thread; the port listing, the flash job and the
// serial monitor, which run the CLI or wait on a port, each get a thread of their own, and so do
// the host checks, which read the whole process table.
Router buildRoutes(http::Handler status, http::Handler ports, http::Handler flash,
                   http::Handler monitor, http::Handler flashMany, http::Handler doctor,
                   GuardEvents events);

}  // namespace tw
