// The program's five regular expressions (RE2 syntax), compiled once at start and shared
// read-only by every thread.
#pragma once

#include <re2/re2.h>

#include <string_view>

namespace tw {

struct Patterns {
  re2::RE2 fqbn;      // a fully qualified board name
  re2::RE2 port;      // a serial port name to upload to
  re2::RE2 lib;       // a library name, optionally "@" and a version
  re2::RE2 progress;  // a download-progress line; the item name is group 1, or group 2 when
                      // the line draws a bar before its percentage
  re2::RE2 activity;  // a line's download activity; groups 1 and 2 are item and amount
  Patterns();
};

// Compiled on first use; main calls it before start-up so that no request pays for it.
const Patterns& patterns();

// True when re matches s. The fqbn, port and lib patterns are anchored at both ends, so for them
// this is a match of the whole text.
inline bool matches(const re2::RE2& re, std::string_view s) {
  return re2::RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re);
}

// False for a line that neither the progress nor the activity pattern can match: both need an
// amount ending in "B" and then, after nothing but white space, the "/" before the total. Far
// cheaper than asking RE2, and most CLI lines are no download lines.
bool mayHoldAmountAndTotal(std::string_view line);

}  // namespace tw
