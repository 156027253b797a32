#include <windows.h>

#include "doctor/port_holder.h"

namespace tw::doctor {

// Windows names no holder of a COM port to other programs; the sentences go without a name.
std::vector<std::optional<PortHolder>> findPortHolders(const SystemRoots&,
                                                       const std::vector<std::string>& ports) {
  return std::vector<std::optional<PortHolder>>(ports.size());
}

}  // namespace tw::doctor
