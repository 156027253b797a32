/*
 * Finds port holders by device number: each port's character device is compared with the open
 * files of the processes under the proc root. Pids come in ascending order and a port keeps its
 * first match, so the lowest pid wins. The walk stops once no port is left to match.
 */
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

std::vector<std::optional<PortHolder>> findPortHolders(const SystemRoots& roots,
                                                       const std::vector<std::string>& ports) {
  std::vector<std::optional<PortHolder>> holders(ports.size());
  // The device number of each port that is a character device.
  std::vector<std::optional<dev_t>> devices(ports.size());
  std::size_t left = 0;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    struct stat st {};
    if (::stat(ports[i].c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
      devices[i] = st.st_rdev;
      ++left;
    }
  }
  if (left == 0) return holders;
  ProcTable table(roots);
  for (long pid : table.pids()) {
    if (table.isSelfOrDescendant(pid)) continue;
    std::error_code ec;
    std::filesystem::directory_iterator it(table.fdFolder(pid), ec), end;
    for (; !ec && it != end && left > 0; it.increment(ec)) {
      struct stat fdStat {};
      // stat follows the link to the open file itself.
      if (::stat(it->path().c_str(), &fdStat) != 0 || !S_ISCHR(fdStat.st_mode)) continue;
      for (std::size_t i = 0; i < ports.size(); ++i) {
        // An empty devices[i] equals no device number, so a port that could not be matched to a
        // device stays without a holder. The loop goes on after a match, so a port listed twice is
        // filled in both places.
        if (holders[i] || devices[i] != fdStat.st_rdev) continue;
        holders[i] = PortHolder{pid, table.name(pid)};
        --left;
      }
    }
    if (left == 0) break;
  }
  return holders;
}

}  // namespace tw::doctor
