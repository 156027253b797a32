#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>
#include <vector>

#include "doctor/port_holder.h"
#include "doctor/proc_table.h"

namespace tw::doctor {

std::optional<PortHolder> findPortHolder(const SystemRoots& roots, const std::string& port) {
  struct stat portStat {};
  if (::stat(port.c_str(), &portStat) != 0 || !S_ISCHR(portStat.st_mode)) return std::nullopt;
  ProcTable table(roots);
  for (long pid : table.pids()) {
    if (table.isSelfOrDescendant(pid)) continue;
    std::error_code ec;
    std::filesystem::directory_iterator it(table.fdFolder(pid), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      struct stat fdStat {};
      // stat follows the link to the open file itself.
      if (::stat(it->path().c_str(), &fdStat) == 0 && S_ISCHR(fdStat.st_mode) &&
          fdStat.st_rdev == portStat.st_rdev)
        return PortHolder{pid, table.name(pid)};
    }
  }
  return std::nullopt;
}

HolderLookup holderLookup(const SystemRoots& roots) {
  return [&roots](const std::string& port) { return findPortHolder(roots, port); };
}

SystemRoots realRoots() {
  SystemRoots roots;
  roots.selfPid = static_cast<long>(::getpid());
  return roots;
}

}  // namespace tw::doctor
