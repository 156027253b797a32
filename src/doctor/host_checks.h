// The host checks behind GET /doctor: what on this computer would make an upload fail, each
// check with its state and a sentence that says what to do. Every check reads only the roots it
// is given (and the identity of the process), so tests run them on fixture trees.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doctor/system_roots.h"

namespace tw::doctor {

struct Check {
  std::string id;
  std::string state;  // "ok", "problem" or "info"
  std::string text;
};

// Who the process runs as (Linux): its effective user, that user's name and every group the
// process has (its effective group and its supplementary groups).
struct Identity {
  unsigned uid = 0;
  std::string user;
  std::vector<unsigned> groups;
};
Identity currentIdentity();

// A USB serial chip or board that the checks know, by its USB ids; an empty pid takes every
// product of the vendor. The ids are lower case hexadecimal.
struct KnownChip {
  std::string_view vid;
  std::string_view pid;
  std::string_view name;
};
const std::vector<KnownChip>& knownChips();
// The known chip of vid:pid (either case), or none.
const KnownChip* knownChip(std::string_view vid, std::string_view pid);
// The chip's name as a sentence begins with it, one pattern for every chip: "A CH340",
// "A FTDI".
std::string chipAtStart(const KnownChip& chip);

// "serial-access" (Linux).
Check serialAccessCheck(const SystemRoots& roots, const Identity& me);
// "brltty" (Linux).
Check brlttyCheck(const SystemRoots& roots);
// "usb-serial" (Linux from the device tree, Windows from the configuration manager): one check
// per known chip that has no port, or one "ok".
std::vector<Check> usbSerialChecks(const SystemRoots& roots);
// "ports-in-use": one check per port of ports that another process holds, or one "ok".
std::vector<Check> portsInUseChecks(const SystemRoots& roots,
                                    const std::vector<std::string>& ports);
// "designer": sinceDesigner is the time since a designer's request last passed the guard.
Check designerCheck(std::optional<std::chrono::steady_clock::duration> sinceDesigner);

// The checks that only this system has, first on the page: "serial-access" and "brltty" on
// Linux, none on Windows.
std::vector<Check> systemChecks(const SystemRoots& roots);
// The "usb-serial" answer: one check per chip found without a port, or one "ok".
std::vector<Check> usbSerialAnswer(std::vector<Check> problems);

// Every check that applies on this system, in the order the page shows them.
std::vector<Check> hostChecks(const SystemRoots& roots, const std::vector<std::string>& ports,
                              std::optional<std::chrono::steady_clock::duration> sinceDesigner);

// {"ok":true,"checks":[{"id":..,"state":..,"text":..},...]}
std::string checksJSON(const std::vector<Check>& checks);

}  // namespace tw::doctor
