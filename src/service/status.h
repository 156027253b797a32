// The status route and the JSON response writer that the JSON routes share.
#pragma once

#include <string_view>

#include "service/http.h"

namespace tw {

// Sends compactJson (one JSON value, already encoded) as the whole response: "application/json",
// status 200, the value followed by one newline. A failed write is ignored.
void writeJSON(http::ResponseWriter& w, std::string_view compactJson);

// GET /status (any method): the program's id, whether a flash job runs, whether the Arduino CLI
// is present, the system's name and the version. Takes nothing from the request.
void handleStatus(http::ResponseWriter& w, http::Request& r);

}  // namespace tw
