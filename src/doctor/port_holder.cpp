// The parts of the port-holder finder that are the same on every system.
#include "doctor/port_holder.h"

namespace tw::doctor {

std::optional<PortHolder> findPortHolder(const SystemRoots& roots, const std::string& port) {
  return findPortHolders(roots, {port}).front();
}

HolderLookup holderLookup(const SystemRoots& roots) {
  return [&roots](const std::string& port) { return findPortHolder(roots, port); };
}

}  // namespace tw::doctor
