// The line callback shared by long operations: one line of text, never empty, no terminator.
#pragma once

#include <functional>
#include <string_view>

namespace tw {

using LineFn = std::function<void(std::string_view line)>;

inline void ignoreLine(std::string_view) {}

}  // namespace tw
