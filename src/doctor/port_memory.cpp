/*
 * Keeps one port list behind a mutex; readers get their own copy, used without the lock.
 */
#include "doctor/port_memory.h"

#include <utility>

namespace tw::doctor {

void PortMemory::remember(std::vector<std::string> ports) {
  MutexLock lock(mu_);
  ports_ = std::move(ports);
}

std::vector<std::string> PortMemory::ports() const {
  MutexLock lock(mu_);
  return ports_;
}

}  // namespace tw::doctor
