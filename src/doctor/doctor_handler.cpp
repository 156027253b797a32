#include "doctor/doctor_handler.h"

#include "doctor/host_checks.h"

namespace tw::doctor {

void PortMemory::remember(std::vector<std::string> ports) {
  std::lock_guard lock(mu_);
  ports_ = std::move(ports);
}

std::vector<std::string> PortMemory::ports() const {
  std::lock_guard lock(mu_);
  return ports_;
}

void DoctorHandler::operator()(http::ResponseWriter& w, http::Request&) const {
  http::writeJSON(w, checksJSON(hostChecks(*roots_, ports_->ports(), designer_->sinceDesigner())));
}

}  // namespace tw::doctor
