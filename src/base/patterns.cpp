#include "base/patterns.h"

namespace tw {

Patterns::Patterns()
    : fqbn(R"(^[A-Za-z0-9][A-Za-z0-9_\-]*:[A-Za-z0-9][A-Za-z0-9_\-]*:[A-Za-z0-9][A-Za-z0-9_\-]*(:[A-Za-z0-9][A-Za-z0-9_=,\-]*)?$)"),
      port(R"(^(COM[0-9]{1,3}|/dev/[A-Za-z0-9_.\-]{1,40})$)"),
      lib(R"(^[A-Za-z0-9][A-Za-z0-9 ._+\-()]{0,79}(@[0-9A-Za-z][0-9A-Za-z.\-]{0,19})?$)"),
      progress(R"(^(.*?)\s+[0-9.]+\s*[KMGT]?i?B\s*/\s*[0-9.]+\s*[KMGT]?i?B\s+[0-9.]+%)"),
      activity(R"(^(.*?)\s+([0-9.]+\s*[KMGT]?i?B)\s*/)") {}

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

}  // namespace tw
