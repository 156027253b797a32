#include "app/page.h"

namespace tw {

void handlePage(http::ResponseWriter& w, http::Request& r) {
  // Every path that no other route takes lands here, so this is the service's answer to any
  // unknown path. The decoded path is compared, so "/%2f" is not the page either.
  if (r.path != "/") {
    http::writeError(w, 404, "404 page not found");
    return;
  }
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Content-Security-Policy", kPageCSP);
  w.header().set("X-Frame-Options", "DENY");
  w.writeHeader(200);
  // A client that went away is no concern of the page.
  (void)w.write(pageHtml());
}

}  // namespace tw
