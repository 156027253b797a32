// The line callback shared by long operations: one line of text, never empty, no terminator.
#pragma once

#include <functional>
#include <string_view>

namespace tw {

using LineFn = std::function<void(std::string_view line)>;

// A line callback told where each batch ends: line for every line of one read of a command's
// output, then end (when set) once that read's lines have all been handed over, so that their
// owner can pass them on at once instead of one by one.
struct LineBatchFn {
  LineFn line;
  std::function<void()> end;
};

inline void ignoreLine(std::string_view) {}

}  // namespace tw
