/*
 * Gathers the host checks into one list and turns it into JSON, with the chip table and the
 * wording that do not depend on the system. hostChecks puts the system's own checks first, then
 * the USB chips, the held ports and the designer's last request, and checksJSON keeps that order.
 * The USB and port checks give one entry for each problem, or a single "ok" entry when there is
 * none.
 */
#include "doctor/host_checks.h"

#include <algorithm>

#include "base/json_write.h"
#include "base/text.h"
#include "doctor/port_holder.h"

namespace tw::doctor {

const std::vector<KnownChip>& knownChips() {
  static const std::vector<KnownChip> chips = {
      {"1a86", "7523", "CH340"}, {"1a86", "55d4", "CH9102"}, {"10c4", "ea60", "CP210x"},
      {"0403", "6001", "FTDI"},  {"0403", "6010", "FTDI"},   {"0403", "6014", "FTDI"},
      {"0403", "6015", "FTDI"},  {"2341", "", "Arduino"},    {"303a", "", "ESP32"},
  };
  return chips;
}

// Both ids are lowered first because the table holds lower case. "1A86" with "7523" gives the
// CH340, and "2341" with whatever product gives Arduino, whose pid is empty. The pointer leads
// into the static table, so callers need not free or copy it.
const KnownChip* knownChip(std::string_view vid, std::string_view pid) {
  const std::string v = asciiLower(vid), p = asciiLower(pid);
  for (const KnownChip& chip : knownChips())
    if (chip.vid == v && (chip.pid.empty() || chip.pid == p)) return &chip;
  return nullptr;
}

std::string chipAtStart(const KnownChip& chip) { return "A " + std::string(chip.name); }

std::vector<Check> usbSerialAnswer(std::vector<Check> problems) {
  if (problems.empty())
    problems.push_back(
        {"usb-serial", "ok", "Every USB serial chip that is plugged in has a port."});
  return problems;
}

std::vector<Check> hostChecks(const SystemRoots& roots, const std::vector<std::string>& ports,
                              std::optional<std::chrono::steady_clock::duration> sinceDesigner) {
  std::vector<Check> out = systemChecks(roots);
  for (Check& c : usbSerialChecks(roots)) out.push_back(std::move(c));
  for (Check& c : portsInUseChecks(roots, ports)) out.push_back(std::move(c));
  out.push_back(designerCheck(sinceDesigner));
  return out;
}

std::vector<Check> portsInUseChecks(const SystemRoots& roots,
                                    const std::vector<std::string>& ports) {
  std::vector<Check> out;
  // holders is read with the index of ports, so the two must stay in step; an entry that tests
  // false adds no check.
  const auto holders = findPortHolders(roots, ports);
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (const auto& holder = holders[i])
      out.push_back(
          {"ports-in-use", "problem", heldBy(ports[i], *holder) + ": close it before uploading."});
  }
  if (out.empty()) out.push_back({"ports-in-use", "ok", "No other program holds a board's port."});
  return out;
}

Check designerCheck(std::optional<std::chrono::steady_clock::duration> sinceDesigner) {
  if (!sinceDesigner)
    return {"designer", "info",
            "The Quorvale designer has not reached Tarnwick since it started. If the designer "
            "says it cannot find Tarnwick, let it use apps on this device: in Chrome or Edge "
            "click the icon left of the address bar on the designer's tab and allow local network "
            "access; in Brave also turn Shields off for the designer."};
  const auto seconds = std::max<long long>(
      0, std::chrono::duration_cast<std::chrono::seconds>(*sinceDesigner).count());
  // Minutes are cut, not rounded: 120 seconds reads "120 s ago", while 121 and 179 both read "2
  // min ago".
  const std::string ago = seconds > 120 ? std::to_string(seconds / 60) + " min ago"
                                        : std::to_string(seconds) + " s ago";
  return {"designer", "ok", "The Quorvale designer reached Tarnwick " + ago + "."};
}

std::string checksJSON(const std::vector<Check>& checks) {
  std::string out;
  json::ObjectWriter(out)
      .flag("ok", true)
      .list("checks", checks,
            [](json::ObjectWriter& o, const Check& c) {
              o.text("id", c.id).text("state", c.state).text("text", c.text);
            })
      .close();
  return out;
}

}  // namespace tw::doctor
