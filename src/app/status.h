// The status route.
#pragma once

#include <string>
#include <utility>

#include "flash/job_slot.h"
#include "service/http.h"

namespace tw {

// GET /status (any method): the program's id, whether a flash job holds the job slot, whether
// the Arduino CLI is present at cliPath, the system's name and the version. Takes nothing from
// the request.
class StatusHandler {
 public:
  // The slot must outlive the handler and its copies.
  StatusHandler(const JobSlot& slot, std::string cliPath)
      : slot_(&slot), cliPath_(std::move(cliPath)) {}
  void operator()(http::ResponseWriter& w, http::Request& r) const;

 private:
  const JobSlot* slot_;
  std::string cliPath_;
};

}  // namespace tw
