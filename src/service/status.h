// The status route.
#pragma once

#include <string_view>

#include "service/http.h"

namespace tw {

// GET /status (any method): the program's id, whether a flash job runs, whether the Arduino CLI
// is present, the system's name and the version. Takes nothing from the request.
void handleStatus(http::ResponseWriter& w, http::Request& r);

}  // namespace tw
