// Small text helpers shared by several subsystems. The ASCII ones look at bytes and never at
// the locale: letter case is A-Z against a-z only, and every other byte stands for itself. The
// UTF-8 ones take "white space" as the Unicode White_Space property (ASCII TAB to CR and space,
// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000); bytes that
// are not valid UTF-8 are never white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tw {

// ---- ASCII ----

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
// s with A-Z turned into a-z.
std::string asciiLower(std::string_view s);
// Whether a and b are the same but for the letter case of A-Z.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

// s without the spaces and tabs at both ends, or only at its end.
std::string_view trimSpacesTabs(std::string_view s);
std::string_view trimEndSpacesTabs(std::string_view s);

// The value of a hexadecimal digit (either case), or -1 for any other byte.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Appends the digits hex digits of value to out, most significant first, in lower case, or in
// upper case when upper is set.
void appendHex(std::string& out, unsigned long value, int digits, bool upper = false);

// ---- UTF-8 ----

// The byte length of the valid UTF-8 sequence that starts at s[i] (1 for ASCII), or 0 when the
// byte there starts none: a stray continuation byte, a truncated or overlong sequence, an
// encoded surrogate, or a code point beyond U+10FFFF.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i);

// The byte length of the white-space character that starts at s[i], or 0 when none starts there.
std::size_t spaceLengthAt(std::string_view s, std::size_t i);
// s without the white space at both ends.
std::string_view trimSpace(std::string_view s);

}  // namespace tw
