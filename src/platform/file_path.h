// File paths as text: joining and lexical cleaning by the rules of either system, whichever
// this one is. Nothing here touches the file system.
#pragma once

#include <string>

namespace tw {

enum class PathStyle { posix, windows };
// The style of the system the program was built for.
PathStyle nativePathStyle();

// Lexical clean-up of a file path: one separator between elements, no "." elements, ".."
// taking away the element before it (and dropped right after the root), no trailing
// separator; "" and a path that cleans to nothing are ".". Windows paths may use either slash
// and are written with backslashes; a drive ("C:") and the server and share of a UNC path
// ("\\server\share") belong to the root and are kept as they are; device and verbatim paths
// ("\\.\", "\\?\") only lose repeated and trailing separators, because their elements are not
// to be interpreted.
std::string cleanFilePath(const std::string& path, PathStyle style);

// Joins path elements with the platform's separator and cleans the result; an empty element
// adds nothing.
std::string joinPath(const std::string& a, const std::string& b);
// The same by the rules of the given system.
std::string joinPath(const std::string& a, const std::string& b, PathStyle style);

}  // namespace tw
