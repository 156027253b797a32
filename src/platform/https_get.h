// One HTTPS GET into a file, with the system's own HTTPS client: libcurl on POSIX systems,
// WinHTTP on Windows. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace tw::platform {

// GETs url into the file at path (created or truncated, mode 0666, when the first body byte of
// a 200 answer arrives or after an empty 200 answer), reading at most cap body bytes; reaching
// the cap is no error. Any other status fails with "HTTP <code>" and leaves the file alone.
// Redirects are followed up to 10 requests in all ("stopped after 10 redirects"), certificates
// are verified, gzip is asked for and undone, and the end of ctx stops the transfer at once with
// ctx's error text. POSIX: proxies from the usual environment variables, SSL_CERT_FILE names the
// CA bundle when set. Windows: the system's proxy settings and certificate roots.
Status httpsGet(const Context::Ptr& ctx, const std::string& url, const std::string& path,
                std::uint64_t cap);

}  // namespace tw::platform
