#include "toolchain/patterns.h"

#include <string>

namespace tw {
namespace {

// A download-progress line: item name, amount, "/", total, percentage, read from the line's
// start. Newer Arduino CLI releases draw a bar between the total and the percentage
// ("x 18.43 MiB / 574.15 MiB [====>---]   3.21% 03m19s"). The bar form is a second
// alternative, tried only when the plain form finds no match anywhere, so every line the plain
// form matches keeps exactly the item name it had; the name is group 1 or, for the bar form,
// group 2.
std::string progressPattern() {
  const std::string amounts = R"(\s+[0-9.]+\s*[KMGT]?i?B\s*/\s*[0-9.]+\s*[KMGT]?i?B\s+)";
  const std::string percent = R"([0-9.]+%)";
  return "^(?:(.*?)" + amounts + percent + "|(.*?)" + amounts + R"(\[[^\]]*\]\s+)" + percent + ")";
}

// The activity and progress patterns see CLI output bytes as they came, and those need not be
// UTF-8. Compiled for UTF-8, RE2's "." matches no invalid byte, so a progress line whose item
// name holds one would not match at all. Compiled for Latin-1 every byte is one character; since
// the pattern's own characters are all ASCII, valid UTF-8 lines match exactly as before, and the
// groups keep the line's bytes unchanged.
RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

// A serial port: "COM" and one to three digits, or "/dev/" and one name without a further
// slash. On Linux also a pseudo-terminal, "/dev/pts/" and digits only, which is where a simulated
// board's port lives when no one may make a link to it under /dev; the digits keep out "..",
// dots and any further slash.
std::string portPattern() {
#ifdef _WIN32
  return R"(^(COM[0-9]{1,3}|/dev/[A-Za-z0-9_.\-]{1,40})$)";
#else
  return R"(^(COM[0-9]{1,3}|/dev/[A-Za-z0-9_.\-]{1,40}|/dev/pts/[0-9]{1,9})$)";
#endif
}

}  // namespace

Patterns::Patterns()
    : fqbn(
          R"(^[A-Za-z0-9][A-Za-z0-9_\-]*:[A-Za-z0-9][A-Za-z0-9_\-]*:[A-Za-z0-9][A-Za-z0-9_\-]*(:[A-Za-z0-9][A-Za-z0-9_=,\-]*)?$)"),
      port(portPattern()),
      lib(R"(^[A-Za-z0-9][A-Za-z0-9 ._+\-()]{0,79}(@[0-9A-Za-z][0-9A-Za-z.\-]{0,19})?$)"),
      progress(progressPattern(), latin1()),
      activity(R"(^(.*?)\s+([0-9.]+\s*[KMGT]?i?B)\s*/)", latin1()) {}

bool mayHoldAmountAndTotal(std::string_view line) {
  // White space as the patterns' "\s" has it: space, tab, LF, FF, CR.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  for (std::size_t slash = line.find('/'); slash != std::string_view::npos;
       slash = line.find('/', slash + 1)) {
    std::size_t i = slash;
    while (i > 0 && blank(line[i - 1])) --i;
    if (i > 0 && line[i - 1] == 'B') return true;
  }
  return false;
}

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

}  // namespace tw
