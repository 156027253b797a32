#include "base/json_write.h"

#include "base/text.h"

namespace tw::json {
namespace {

void appendU(std::string& out, unsigned code) {
  out += "\\u";
  appendHex(out, code, 4);
}

// Bytes that stand for themselves in a string: printable ASCII but for the quote, the
// backslash and the three that are escaped for HTML.
constexpr bool plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// One ASCII byte that is not plain: its short escape, or \u and four hex digits.
void appendEscaped(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '<':
    case '>':
    case '&':
      appendU(out, c);
      break;
    default:
      if (c < 0x20)
        appendU(out, c);
      else
        out += static_cast<char>(c);
  }
}

// The UTF-8 sequence at s[i] (its first byte 0x80 or above): as it is, U+2028 and U+2029
// escaped, a broken one as U+FFFD. Returns the number of bytes it took.
std::size_t appendNonAscii(std::string& out, std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n = utf8SequenceLength(s, i);
  if (n == 0) {
    out += "\\ufffd";
    return 1;
  }
  // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
  if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
    appendU(out, 0x2028 + (static_cast<unsigned char>(s[i + 2]) - 0xA8));
  } else {
    out.append(s.substr(i, n));
  }
  return n;
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // A run of plain bytes, most of a compiler line, goes in one append.
    std::size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      i += appendNonAscii(out, s, i);
      continue;
    }
    appendEscaped(out, c);
    ++i;
  }
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendString(out, s);
  return out;
}

}  // namespace tw::json
