/*
 * Cleans and joins paths by their text alone, without asking the file system, so links are not
 * resolved. A path is split into a prefix (drive, share or root) and its elements; the elements
 * are reduced and put back behind the prefix with the style's own separator. The style is a
 * parameter, so either system's rules can run on any platform.
 */
#include "platform/file_path.h"

#include <utility>
#include <vector>

namespace tw {
namespace {

bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A device or verbatim path ("\\.\", "\\?\") without repeated and trailing separators.
std::string squeezeSeparators(const std::string& path) {
  std::string out = path.substr(0, 4);
  // The prefix itself ends in a backslash, so extra ones right after it are dropped too. Elements
  // such as ".." stay: \\?\C:\\a\..\b becomes \\?\C:\a\..\b.
  for (std::size_t k = 4; k < path.size(); ++k)
    if (path[k] != '\\' || out.back() != '\\') out.push_back(path[k]);
  if (out.size() > 4 && out.back() == '\\') out.pop_back();
  return out;
}

// The elements of path from i on, without "." elements, each ".." taking away the element
// before it; a ".." that has none before it is kept, unless the path is rooted.
template <class IsSep>
std::vector<std::string> cleanElements(const std::string& path, std::size_t i, bool rooted,
                                       IsSep isSep) {
  std::vector<std::string> parts;
  while (i < path.size()) {
    while (i < path.size() && isSep(path[i])) ++i;
    std::size_t start = i;
    while (i < path.size() && !isSep(path[i])) ++i;
    if (i == start) break;
    std::string elem = path.substr(start, i - start);
    if (elem == ".") continue;
    if (elem == "..") {
      // A kept ".." must not be cancelled by the next one: "a/../../b" gives "../b", and "../../a"
      // stays whole, while the rooted "/../a" becomes "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(std::move(elem));
  }
  return parts;
}

}  // namespace

std::string cleanFilePath(const std::string& path, PathStyle style) {
  const bool win = style == PathStyle::windows;
  const char sep = win ? '\\' : '/';
  auto isSep = [win](char c) { return c == '/' || (win && c == '\\'); };
  if (path.empty()) return ".";

  std::string out;
  std::size_t i = 0;
  bool rooted = false;
  bool unc = false;
  if (win && path.size() >= 4 && path[0] == '\\' && path[1] == '\\' &&
      (path[2] == '?' || path[2] == '.') && path[3] == '\\') {
    return squeezeSeparators(path);
  }
  if (win && path.size() >= 2 && isSep(path[0]) && isSep(path[1])) {
    // The server and share go into the prefix, out of reach of "..": \\srv\share\..\x becomes
    // \\srv\share\x.
    unc = rooted = true;
    i = 2;
    out = "\\\\";
    for (int name = 0; name < 2; ++name) {  // the server, then the share
      if (name > 0)
        while (i < path.size() && isSep(path[i])) ++i;
      if (i == path.size()) break;
      std::size_t start = i;
      while (i < path.size() && !isSep(path[i])) ++i;
      if (name > 0) out.push_back('\\');
      out += path.substr(start, i - start);
    }
  } else if (win && path.size() >= 2 && asciiLetter(path[0]) && path[1] == ':') {
    out = path.substr(0, 2);
    i = 2;
  }
  // Looked at after the drive is taken off, since "C:a" is relative to the drive's current folder
  // and "C:\a" is not: "C:..\a" keeps its "..", "C:\..\a" becomes "C:\a".
  if (!unc) rooted = i < path.size() && isSep(path[i]);

  const std::vector<std::string> parts = cleanElements(path, i, rooted, isSep);
  if (rooted && !unc) out.push_back(sep);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    // A share prefix carries no trailing separator, so its first element needs one too.
    if (k > 0 || unc) out.push_back(sep);
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

PathStyle nativePathStyle() {
#if defined(_WIN32)
  return PathStyle::windows;
#else
  return PathStyle::posix;
#endif
}

std::string joinPath(const std::string& a, const std::string& b, PathStyle style) {
  // Two empty parts give an empty string, where cleanFilePath alone would give ".".
  if (a.empty()) return b.empty() ? "" : cleanFilePath(b, style);
  if (b.empty()) return cleanFilePath(a, style);
  // A leading separator in b does not restart the path: "/a" and "/b" give "/a/b".
  return cleanFilePath(a + (style == PathStyle::windows ? '\\' : '/') + b, style);
}

std::string joinPath(const std::string& a, const std::string& b) {
  return joinPath(a, b, nativePathStyle());
}

}  // namespace tw
