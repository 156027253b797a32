// Where the host checks and the port-holder finder read the system: the process table, the
// device tree, the device files, the account files and the udev rules folders. main builds the
// real roots once; tests hand in fixture trees with the same layout.
#pragma once

#include <string>
#include <vector>

namespace tw::doctor {

struct SystemRoots {
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string dev = "/dev";
  std::string etc = "/etc";
  std::vector<std::string> udevRules = {"/etc/udev/rules.d", "/lib/udev/rules.d",
                                        "/usr/lib/udev/rules.d"};
  // The program's own process: it and its descendants never count as another program.
  long selfPid = 0;
};

// The roots of the running system, with this process's id.
SystemRoots realRoots();

}  // namespace tw::doctor
