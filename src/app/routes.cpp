#include "app/routes.h"

#include "flash/flash_job.h"
#include "ports/ports.h"
#include "service/guard.h"
#include "service/page.h"
#include "service/router.h"
#include "service/status.h"

namespace tw {

http::Handler buildRoutes() {
  return makeRouter({
      {"/", guard(handlePage)},
      {"/status", guard(handleStatus)},
      {"/ports", guard(handlePorts)},
      {"/flash", guard(flash::handleFlash)},
  });
}

}  // namespace tw
