/*
 * Answers the Linux host checks from files under the given roots: the group file, the device
 * folder, the udev rules, the process table and the USB device tree. The helpers turn these into
 * strings and lists, and a file or folder that cannot be opened counts as empty instead of raising
 * an error. Only the identity of the process comes from the system itself, and systemChecks passes
 * it in, so that serialAccessCheck can be run with another one.
 */
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/text.h"
#include "doctor/host_checks.h"
#include "doctor/proc_table.h"

namespace tw::doctor {
namespace {

namespace fs = std::filesystem;

// When the file cannot be opened, its stream buffer yields no characters, so the result is an
// empty string and nothing is thrown.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return std::string(trimSpace(line));
}

// The entries of a folder, by name, ascending; none when it cannot be read.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  // The error_code form keeps a failing step from throwing; the loop then ends with the names
  // gathered so far.
  for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// One line of /etc/group: name, id and members.
struct GroupEntry {
  std::string name;
  unsigned gid = 0;
  std::vector<std::string> members;
};

std::vector<GroupEntry> readGroups(const SystemRoots& roots) {
  std::vector<GroupEntry> out;
  std::istringstream in(readFile(roots.etc + "/group"));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
      std::size_t colon = line.find(':', start);
      // After the last colon the count passed to substr is larger than what is left, so the rest
      // of the line is taken. "dialout:x:20:" gives four fields, the last one empty.
      fields.push_back(line.substr(start, colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    // Nine digits at most means 999999999 is the largest id let through, so std::stoul cannot
    // throw and the value fits an unsigned. A line with too few fields or another character in its
    // id is skipped.
    if (fields.size() < 4 || fields[2].empty() ||
        fields[2].find_first_not_of("0123456789") != std::string::npos || fields[2].size() > 9)
      continue;
    GroupEntry entry{fields[0], static_cast<unsigned>(std::stoul(fields[2])), {}};
    std::istringstream members(fields[3]);
    std::string member;
    while (std::getline(members, member, ',')) {
      if (!member.empty()) entry.members.push_back(member);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// The groups that own the serial devices present; "dialout"'s when none is present.
std::vector<unsigned> serialGroups(const SystemRoots& roots,
                                   const std::vector<GroupEntry>& groups) {
  std::vector<unsigned> owners;
  for (const std::string& name : entries(roots.dev)) {
    if (!name.starts_with("ttyUSB") && !name.starts_with("ttyACM")) continue;
    struct stat st {};
    // Only character devices count, so a regular file with a matching name adds no group. Each
    // group is kept once, however many devices it owns.
    if (::stat((roots.dev + "/" + name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
        std::find(owners.begin(), owners.end(), st.st_gid) == owners.end())
      owners.push_back(st.st_gid);
  }
  if (owners.empty()) {
    for (const GroupEntry& g : groups)
      if (g.name == "dialout") owners.push_back(g.gid);
  }
  return owners;
}

// Whether a line of a udev rule names the USB ids vid:pid, in either of the two forms rules
// use: ENV{PRODUCT}=="1a86/7523/*" (hexadecimal without leading zeros) or the idVendor and
// idProduct attributes.
bool ruleNames(std::string_view line, std::string_view vid, std::string_view pid) {
  // Removes leading zeros but leaves at least one digit: "0403" becomes "403" and "10c4" stays as
  // it is.
  auto bare = [](std::string_view id) {
    while (id.size() > 1 && id.front() == '0') id.remove_prefix(1);
    return id;
  };
  auto quoted = [](std::string_view before, std::string_view a, std::string_view between,
                   std::string_view b, std::string_view after) {
    std::string out(before);
    out.append(a).append(between).append(b).append(after);
    return out;
  };
  // The opening quote and the closing slash are part of the search text. For 0403:6001 it is
  // "403/6001/ with the quote in front, so vendor 1403 or product 60010 does not match.
  if (line.find(quoted("\"", bare(vid), "/", bare(pid), "/")) != std::string_view::npos)
    return true;
  // Both attributes must stand on the same line. The keys are spelled in lower case because the
  // caller lowers the rule text before it calls.
  return line.find(quoted("idvendor}==\"", vid, "\"", "", "")) != std::string_view::npos &&
         line.find(quoted("idproduct}==\"", pid, "\"", "", "")) != std::string_view::npos;
}

bool brlttyRulesTakeSerialChips(const SystemRoots& roots) {
  for (const std::string& folder : roots.udevRules) {
    for (const std::string& name : entries(folder)) {
      if (asciiLower(name).find("brltty") == std::string::npos) continue;
      std::istringstream in(asciiLower(readFile(folder + "/" + name)));
      std::string line;
      while (std::getline(in, line)) {
        // A rule that is commented out has no effect in udev, so it must not count here either.
        if (trimSpace(line).starts_with("#")) continue;
        // Chips known by vendor alone are left out, since they give no product id to look for.
        for (const KnownChip& chip : knownChips())
          if (!chip.pid.empty() && ruleNames(line, chip.vid, chip.pid)) return true;
      }
    }
  }
  return false;
}

// Whether a USB device folder has a serial port: one of its interfaces ("1-2:1.0" inside "1-2")
// holds a tty entry (ttyUSB0 for the serial chip drivers, tty/ttyACM0 for CDC ACM).
bool hasTty(const std::string& deviceFolder, const std::string& device) {
  for (const std::string& iface : entries(deviceFolder)) {
    if (!iface.starts_with(device + ":")) continue;
    for (const std::string& child : entries(deviceFolder + "/" + iface))
      if (child.starts_with("tty")) return true;
  }
  return false;
}

}  // namespace

Identity currentIdentity() {
  Identity me;
  me.uid = static_cast<unsigned>(::geteuid());
  // The effective group goes in by itself because getgroups need not include it. It may then
  // appear twice, which does no harm to a list that is only searched.
  me.groups.push_back(static_cast<unsigned>(::getegid()));
  int count = ::getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> list(static_cast<std::size_t>(count));
    // The first call only asked for the count. If this one fails it returns -1, and the loop below
    // adds nothing.
    count = ::getgroups(count, list.data());
    for (int i = 0; i < count; ++i) me.groups.push_back(static_cast<unsigned>(list[i]));
  }
  std::vector<char> buffer(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // pw_name points into buffer, so the name is copied while buffer still exists. A user without an
  // entry leaves found null and me.user empty.
  if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found)
    me.user = found->pw_name;
  return me;
}

Check serialAccessCheck(const SystemRoots& roots, const Identity& me) {
  const Check ok{"serial-access", "ok", "You may use serial ports."};
  if (me.uid == 0) return ok;
  const std::vector<GroupEntry> groups = readGroups(roots);
  const std::vector<unsigned> owners = serialGroups(roots, groups);
  auto has = [&](unsigned gid) {
    return std::find(me.groups.begin(), me.groups.end(), gid) != me.groups.end();
  };
  // std::all_of is true for an empty list, so without the first test an unknown owner would be
  // reported as access. Every owning group is needed: with devices of groups 20 and 986, being in
  // 20 alone is not enough.
  if (!owners.empty() && std::all_of(owners.begin(), owners.end(), has)) return ok;
  // A process gets its groups at login, so a user added later is in the group file while the
  // process still lacks the group. With owner 20, the user listed under 20 and me.groups holding
  // only 1000, the advice is to log in again rather than to run usermod.
  const bool listed =
      !me.user.empty() && std::any_of(groups.begin(), groups.end(), [&](const GroupEntry& g) {
        return std::find(owners.begin(), owners.end(), g.gid) != owners.end() && !has(g.gid) &&
               std::find(g.members.begin(), g.members.end(), me.user) != g.members.end();
      });
  if (listed)
    return {"serial-access", "problem",
            "You were added to the dialout group after this session began. Log out and back in."};
  return {"serial-access", "problem",
          "You are not in the dialout group, so uploads will fail. Run sudo usermod -aG dialout "
          "$USER, then log out and back in."};
}

Check brlttyCheck(const SystemRoots& roots) {
  ProcTable table(roots);
  bool found = false;
  for (long pid : table.pids()) {
    if (table.name(pid) == "brltty") {
      found = true;
      break;
    }
  }
  // Either sign is enough, and the rule files are read only when no such process was found.
  if (found || brlttyRulesTakeSerialChips(roots))
    return {"brltty", "problem",
            "The braille service brltty takes CH340 and CP210x boards away. If you use no braille "
            "display, remove it: sudo apt remove brltty."};
  return {"brltty", "ok", "No braille service takes USB serial boards."};
}

std::vector<Check> usbSerialChecks(const SystemRoots& roots) {
  std::vector<Check> out;
  const std::string bus = roots.sys + "/bus/usb/devices";
  for (const std::string& device : entries(bus)) {
    if (device.find(':') != std::string::npos) continue;  // an interface, not a device
    const std::string folder = bus + "/" + device;
    // A device without readable id files gives two empty ids, which match no chip, so it is passed
    // over. A folder "1-2" with ids 1a86 and 7523 and no tty entry under "1-2:1.0" is reported as
    // a CH340 without a port.
    const KnownChip* chip =
        knownChip(firstLine(folder + "/idVendor"), firstLine(folder + "/idProduct"));
    if (!chip || hasTty(folder, device)) continue;
    out.push_back({"usb-serial", "problem",
                   chipAtStart(*chip) +
                       " USB serial chip is plugged in but has no port: its driver is missing or "
                       "another service took it."});
  }
  return usbSerialAnswer(std::move(out));
}

std::vector<Check> systemChecks(const SystemRoots& roots) {
  return {serialAccessCheck(roots, currentIdentity()), brlttyCheck(roots)};
}

}  // namespace tw::doctor
