#include "doctor/port_memory.h"

#include <utility>

namespace tw::doctor {

void PortMemory::remember(std::vector<std::string> ports) {
  std::lock_guard lock(mu_);
  ports_ = std::move(ports);
}

std::vector<std::string> PortMemory::ports() const {
  std::lock_guard lock(mu_);
  return ports_;
}

}  // namespace tw::doctor
