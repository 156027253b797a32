#include "app/routes.h"

#include <utility>

#include "app/origins.h"
#include "app/page.h"
#include "service/guard.h"

namespace tw {

Router buildRoutes(http::Handler status, http::Handler ports, http::Handler flash,
                   http::Handler monitor, http::Handler flashMany, http::Handler doctor,
                   GuardEvents events) {
  using enum RouteKind;
  // Every route is behind the request guard. Its refusals and preflight answers never block,
  // so the server gives them on the I/O thread whatever the route's kind.
  return Router(
      {
          {"/", inline_, handlePage},
          {"/status", inline_, std::move(status)},
          {"/ports", threaded, std::move(ports)},
          {"/flash", threaded, std::move(flash)},
          {"/monitor", threaded, std::move(monitor)},
          {"/flash-many", threaded, std::move(flashMany)},
          {"/doctor", threaded, std::move(doctor)},
      },
      guardGate(guardPolicy(std::move(events))));
}

}  // namespace tw
