/*
 * Fills a buffer from the system's preferred BCrypt generator, in pieces whose length fits a
 * ULONG.
 */
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <limits>
#include <string>

#include "platform/random.h"
#include "platform/win_text.h"

namespace tw::platform {

Status randomBytes(unsigned char* buf, std::size_t n) {
  while (n > 0) {
    // ULONG has 32 bits, size_t 64 on 64-bit Windows: n = 2^32 + 5 takes two passes, 4294967295
    // bytes and then 6.
    ULONG part = static_cast<ULONG>(std::min<std::size_t>(n, std::numeric_limits<ULONG>::max()));
    NTSTATUS st = ::BCryptGenRandom(nullptr, buf, part, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(st));
      return Error(std::string("could not read random bytes: BCryptGenRandom failed with ") + code);
    }
    buf += part;
    n -= part;
  }
  return okStatus();
}

}  // namespace tw::platform
