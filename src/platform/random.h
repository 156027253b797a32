// Bytes from the operating system's cryptographic random source. Thread-safe.
#pragma once

#include <cstddef>

#include "base/result.h"

namespace tw::platform {

// Fills buf with n random bytes; the error text is the system's own.
Status randomBytes(unsigned char* buf, std::size_t n);

}  // namespace tw::platform
