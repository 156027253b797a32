// GET /doctor: the host checks, answered as one JSON document. Never runs the Arduino CLI and
// never waits: it reads the system's tables and what the port listing and the guard have kept.
#pragma once

#include "doctor/designer_log.h"
#include "doctor/port_memory.h"
#include "doctor/system_roots.h"
#include "service/http.h"

namespace tw::doctor {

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
