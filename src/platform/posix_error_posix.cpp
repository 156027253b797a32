#include "platform/posix_error.h"

#include <cstring>

namespace tw::platform {

Error posixError(const std::string& context, int err) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return Error(context + ": " + text);
}

}  // namespace tw::platform
