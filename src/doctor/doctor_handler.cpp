/*
 * Runs the host checks afresh on each request and writes their result as JSON.
 */
#include "doctor/doctor_handler.h"

#include "doctor/host_checks.h"

namespace tw::doctor {

void DoctorHandler::operator()(http::ResponseWriter& w, http::Request&) const {
  http::writeJSON(w, checksJSON(hostChecks(*roots_, ports_->ports(), designer_->sinceDesigner())));
}

}  // namespace tw::doctor
