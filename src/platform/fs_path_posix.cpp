// File names are byte strings here; the program's UTF-8 text is taken and given back unchanged.
#include "platform/fs_path.h"

namespace tw::platform {

std::filesystem::path fsPath(std::string_view utf8) { return std::filesystem::path(utf8); }

std::string utf8Path(const std::filesystem::path& path) { return path.native(); }

}  // namespace tw::platform
