#include "app/routes.h"

#include <utility>

#include "service/guard.h"
#include "service/page.h"
#include "service/router.h"

namespace tw {

http::Handler buildRoutes(http::Handler status, http::Handler ports, http::Handler flash,
                          http::Handler monitor) {
  return makeRouter({
      {"/", guard(handlePage)},
      {"/status", guard(std::move(status))},
      {"/ports", guard(std::move(ports))},
      {"/flash", guard(std::move(flash))},
      {"/monitor", guard(std::move(monitor))},
  });
}

}  // namespace tw
