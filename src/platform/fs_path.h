// std::filesystem paths from the program's UTF-8 path strings, and back. Every path that reaches
// std::filesystem is built by fsPath and every path it hands back is read by utf8Path: on Windows
// libstdc++ reads a narrow string in the ANSI code page, byte by byte, so a UTF-8 name with a
// letter like "ä" would name another file there. On Linux both are the identity.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tw::platform {

// The path that a UTF-8 path string names (Windows: widened from UTF-8 to UTF-16).
std::filesystem::path fsPath(std::string_view utf8);
// The UTF-8 text of a path (Windows: narrowed from UTF-16).
std::string utf8Path(const std::filesystem::path& path);

}  // namespace tw::platform
