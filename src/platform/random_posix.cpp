/*
 * Fills a buffer from getrandom, looping until it is full or a call fails.
 */
#include <errno.h>
#include <sys/random.h>

#include "platform/posix_error.h"
#include "platform/random.h"

namespace tw::platform {

Status randomBytes(unsigned char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(buf + got, n - got, 0);
    if (r < 0) {
      // A signal interrupted the call: got is unchanged, so the same request repeats.
      if (errno == EINTR) continue;
      return posixError("could not read random bytes", errno);
    }
    got += static_cast<std::size_t>(r);
  }
  return okStatus();
}

}  // namespace tw::platform
