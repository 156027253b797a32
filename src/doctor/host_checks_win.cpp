#include <windows.h>
// clang-format off: setupapi.h and cfgmgr32.h need windows.h first.
#include <cfgmgr32.h>
#include <setupapi.h>
// clang-format on

#include "base/text.h"
#include "doctor/host_checks.h"

namespace tw::doctor {
namespace {

// The VID and PID of a hardware id such as USB\VID_1A86&PID_7523&REV_0264.
bool usbIds(const std::wstring& hardwareId, std::string& vid, std::string& pid) {
  auto field = [&](const wchar_t* key, std::string& out) {
    std::size_t at = hardwareId.find(key);
    if (at == std::wstring::npos || at + 8 > hardwareId.size()) return false;
    out.clear();
    for (std::size_t i = at + 4; i < at + 8; ++i) out += static_cast<char>(hardwareId[i] & 0x7f);
    return true;
  };
  return field(L"VID_", vid) && field(L"PID_", pid);
}

}  // namespace

Identity currentIdentity() { return {}; }

// Every present USB device whose ids are a known chip's and whose device node reports a problem
// (most often code 28, no driver installed).
std::vector<Check> usbSerialChecks(const SystemRoots&) {
  std::vector<Check> out;
  HDEVINFO set = SetupDiGetClassDevsW(nullptr, L"USB", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
  if (set != INVALID_HANDLE_VALUE) {
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
      wchar_t ids[1024] = {};
      if (!SetupDiGetDeviceRegistryPropertyW(set, &info, SPDRP_HARDWAREID, nullptr,
                                             reinterpret_cast<PBYTE>(ids),
                                             sizeof ids - 2 * sizeof(wchar_t), nullptr))
        continue;
      std::string vid, pid;
      if (!usbIds(ids, vid, pid)) continue;
      const KnownChip* chip = knownChip(vid, pid);
      if (!chip) continue;
      ULONG status = 0, problem = 0;
      if (CM_Get_DevNode_Status(&status, &problem, info.DevInst, 0) != CR_SUCCESS) continue;
      if (!(status & DN_HAS_PROBLEM) && problem == 0) continue;
      out.push_back({"usb-serial", "problem",
                     chipAtStart(*chip) +
                         " USB serial chip is plugged in but its driver is not installed. Install "
                         "the driver from the chip's maker, then plug the board in again."});
    }
    SetupDiDestroyDeviceInfoList(set);
  }
  return usbSerialAnswer(std::move(out));
}

std::vector<Check> systemChecks(const SystemRoots&) { return {}; }

}  // namespace tw::doctor
