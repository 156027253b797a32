// The status route.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "service/http.h"

namespace tw {

// GET /status (any method): the program's id, whether a flash job runs (busy, which main wires
// to the job slot), whether the Arduino CLI is present at cliPath, the system's name and the
// version. Takes nothing from the request.
class StatusHandler {
 public:
  // busy is asked once per request, on the I/O thread: it must not block.
  StatusHandler(std::function<bool()> busy, std::string cliPath)
      : busy_(std::move(busy)), cliPath_(std::move(cliPath)) {}
  void operator()(http::ResponseWriter& w, http::Request& r) const;

 private:
  std::function<bool()> busy_;
  std::string cliPath_;
};

}  // namespace tw
