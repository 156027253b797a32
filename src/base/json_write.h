// The JSON the service writes: compact, HTML-safe strings ("<", ">", "&", U+2028 and U+2029 as
// \u escapes), short escapes for BS, FF, LF, CR and TAB, \u00XX for other control bytes, and
// U+FFFD for every byte that is not part of valid UTF-8. Callers assemble objects themselves
// from these pieces, keeping member order explicit.
#pragma once

#include <string>
#include <string_view>

namespace tw::json {

// Appends s as a quoted JSON string.
void appendString(std::string& out, std::string_view s);
std::string quote(std::string_view s);
inline const char* boolean(bool b) { return b ? "true" : "false"; }

}  // namespace tw::json
