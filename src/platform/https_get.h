// One HTTPS GET into a file, with the system's own HTTPS client: libcurl on POSIX systems,
// WinHTTP on Windows. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace tw::platform {

// The places where Linux systems keep their CA bundle, in the order they are tried: Debian and
// Ubuntu (and the systems built on them), then Fedora and its relatives.
inline std::vector<std::string> systemCertStores() {
  return {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"};
}

// The first of places that is a file (or a link to one); otherwise an error of kind noCertStore,
// "no certificate store found (looked in A, B)".
Result<std::string> findCertStore(const std::vector<std::string>& places);

// GETs url into the file at path (created or truncated, mode 0666, when the first body byte of
// a 200 answer arrives or after an empty 200 answer), reading at most cap body bytes; reaching
// the cap is no error. Any other status fails with "HTTP <code>" and leaves the file alone.
// Redirects are followed up to 10 requests in all ("stopped after 10 redirects"), certificates
// are verified, gzip is asked for and undone, and the end of ctx stops the transfer at once with
// ctx's error text. POSIX: proxies from the usual environment variables; SSL_CERT_FILE names the
// CA bundle when set, otherwise the first file of certStores that exists is the bundle (the
// program carries no certificates of its own), and when there is none the download fails at
// once with findCertStore's error. Windows: the system's proxy settings and certificate roots;
// certStores is not used.
Status httpsGet(const Context::Ptr& ctx, const std::string& url, const std::string& path,
                std::uint64_t cap, const std::vector<std::string>& certStores = systemCertStores());

}  // namespace tw::platform
