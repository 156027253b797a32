#include "app/routes.h"

#include "service/guard.h"
#include "service/page.h"
#include "service/router.h"
#include "service/status.h"

namespace tw {
namespace {

// Answers every request with the plain-text 404; it holds the place of a route whose handler
// is not part of the program yet.
void handleNotFound(http::ResponseWriter& w, http::Request&) {
  http::writeError(w, 404, "404 page not found");
}

}  // namespace

http::Handler buildRoutes() {
  return makeRouter({
      {"/", guard(handlePage)},
      {"/status", guard(handleStatus)},
      {"/ports", guard(handleNotFound)},  // the port listing: handlePorts
      {"/flash", guard(handleNotFound)},  // the flash job: handleFlash
  });
}

}  // namespace tw
