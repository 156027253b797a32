// GET /doctor: the host checks, answered as one JSON document. Never runs the Arduino CLI and
// never waits: it reads the system's tables and what the port listing and the guard have kept.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "doctor/designer_log.h"
#include "doctor/system_roots.h"
#include "service/http.h"

namespace tw::doctor {

// The ports of the last successful port listing, kept for the "ports-in-use" check. Any thread
// may call the members.
class PortMemory {
 public:
  void remember(std::vector<std::string> ports);
  std::vector<std::string> ports() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> ports_;
};

class DoctorHandler {
 public:
  // All three must outlive the handler and its copies.
  DoctorHandler(const SystemRoots& roots, const PortMemory& ports, const DesignerLog& designer)
      : roots_(&roots), ports_(&ports), designer_(&designer) {}
  void operator()(http::ResponseWriter& w, http::Request& r) const;

 private:
  const SystemRoots* roots_;
  const PortMemory* ports_;
  const DesignerLog* designer_;
};

}  // namespace tw::doctor
