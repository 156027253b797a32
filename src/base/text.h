// Small text helpers on UTF-8 strings shared by several subsystems. "White space" here is the
// Unicode White_Space property (ASCII TAB to CR and space, U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F, U+3000); bytes that are not valid UTF-8 are never
// white space.
#pragma once

#include <cstddef>
#include <string_view>

namespace tw {

// The byte length of the valid UTF-8 sequence that starts at s[i] (1 for ASCII), or 0 when the
// byte there starts none: a stray continuation byte, a truncated or overlong sequence, an
// encoded surrogate, or a code point beyond U+10FFFF.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i);

// The byte length of the white-space character that starts at s[i], or 0 when none starts there.
std::size_t spaceLengthAt(std::string_view s, std::size_t i);
// s without the white space at both ends.
std::string_view trimSpace(std::string_view s);

}  // namespace tw
