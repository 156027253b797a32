// Which other process holds a serial port open. On Linux the process table is searched for an
// open file on the port's device (by device number, so that a link such as /dev/serial/by-id/...
// and the port it points at are the same); the program itself and its descendants are skipped.
// Processes whose open files this user may not read are not seen. Elsewhere nothing is found.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "doctor/system_roots.h"
#include "doctor/upload_cause.h"

namespace tw::doctor {

// The holder of port with the lowest process id, or nothing.
std::optional<PortHolder> findPortHolder(const SystemRoots& roots, const std::string& port);
// The same for several ports in one pass over the process table, in the order of ports.
std::vector<std::optional<PortHolder>> findPortHolders(const SystemRoots& roots,
                                                       const std::vector<std::string>& ports);

// A lookup for the upload's failure sentence that searches the given roots, which must outlive
// it.
HolderLookup holderLookup(const SystemRoots& roots);

}  // namespace tw::doctor
