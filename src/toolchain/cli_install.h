// Installs the Arduino CLI on first use: downloads the latest release archive for this system over
// HTTPS into dataDir/bin/cli-download, extracts the one executable beside paths().cliPath under a
// name of its own, marks it executable and renames it to cliPath, so that only a whole executable
// ever bears that name. The presence of that file alone means "installed"; it is never updated.
// Any thread may call these functions; ensureCLI and removeCLILeftovers take turns on one
// process-wide lock (cliMu).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/line.h"
#include "base/result.h"

namespace tw {

// The most bytes read from one download or written from one archive entry (300 MiB).
inline constexpr std::uint64_t kDownloadCap = 314572800;

// Makes sure the CLI exists at paths().cliPath, downloading and extracting it when it does not.
// Reports "First run: ..." and "Arduino CLI is ready." through onLine on a successful install and
// nothing otherwise; the returned error's text is meant for the user as it is.
Status ensureCLI(const Context::Ptr& ctx, const LineFn& onLine);
// The same for a named operating system ("linux", "darwin", "windows"); ensureCLI passes the one
// it runs on. Tests use it to install the other systems' archive kinds.
Status ensureCLIFor(const Context::Ptr& ctx, const LineFn& onLine, std::string_view os);

// Removes what an install that was cut short (the program killed) left behind: the archive
// dataDir/bin/cli-download and the half-unpacked executable cliPath + ".part". Called at start,
// once no other copy can be installing.
void removeCLILeftovers();

// The release asset of an operating system, or empty when there is none.
std::string_view cliAssetFor(std::string_view os);
// The download server's host: TARNWICK_CLI_HOST (host or host:port) when set and non-empty,
// otherwise the build's default host.
std::string cliDownloadHost();
// "https://" + host + "/arduino-cli/arduino-cli_latest_" + asset.
std::string cliDownloadURL(std::string_view asset);

// GETs url into the file at path (created or truncated, mode 0666), reading at most kDownloadCap
// body bytes. Redirects are followed up to 10 requests in all, proxies come from the usual
// environment variables, certificates are verified (SSL_CERT_FILE names the CA bundle when set),
// gzip is asked for and undone. Only ctx bounds the time it takes. cap is for tests.
Status download(const Context::Ptr& ctx, const std::string& url, const std::string& path,
                std::uint64_t cap = kDownloadCap);

// Extract the first entry whose last path element is entryName into dest. unzipOne reads a zip
// archive and skips directories; untarOne reads a gzip-compressed tar and takes regular files only.
Status unzipOne(const std::string& archive, const std::string& entryName, const std::string& dest);
Status untarOne(const std::string& archive, const std::string& entryName, const std::string& dest);

// A source of bytes: fills up to n bytes of buf and returns how many (0 at the end), or an error.
using ReadFn = std::function<Result<std::size_t>(char* buf, std::size_t n)>;
// Creates or truncates dest (write only, mode 0755) and copies at most cap bytes into it.
Status writeFile(const std::string& dest, const ReadFn& in, std::uint64_t cap = kDownloadCap);

}  // namespace tw
