#include <errno.h>
#include <sys/random.h>

#include <cstring>

#include "platform/random.h"

namespace tw::platform {

Status randomBytes(unsigned char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error(std::strerror(errno));
    }
    got += static_cast<std::size_t>(r);
  }
  return okStatus();
}

}  // namespace tw::platform
