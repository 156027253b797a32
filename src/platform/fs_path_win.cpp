// The native form of a path is UTF-16 here: built from the wide string itself, it is passed to
// the system's wide-character calls unconverted.
#include "platform/fs_path.h"
#include "platform/win_text.h"

namespace tw::platform {

std::filesystem::path fsPath(std::string_view utf8) {
  return std::filesystem::path(widen(std::string(utf8)));
}

std::string utf8Path(const std::filesystem::path& path) { return narrow(path.native()); }

}  // namespace tw::platform
