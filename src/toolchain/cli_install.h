// Installs the Arduino CLI on first use: downloads the latest release archive for the installer's
// system over HTTPS into dataDir/bin/cli-download, extracts the one executable beside cliPath
// under a name of its own, marks it executable and renames it to cliPath, so that only a whole
// executable ever bears that name. The presence of that file alone means "installed"; it is never
// updated. Any thread may call an installer; ensure and removeLeftovers take turns on its lock
// (cliMu).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/line.h"
#include "base/mutex.h"
#include "base/result.h"
#include "console/console.h"
#include "platform/env.h"
#include "platform/https_get.h"
#include "platform/system.h"
#include "toolchain/layout.h"

namespace tw {

// The most bytes read from one download or written from one archive entry (300 MiB).
inline constexpr std::uint64_t kDownloadCap = 314572800;

class CliInstaller {
 public:
  struct Options {
    std::string downloadHost;  // the download server: host or host:port
    std::string os;            // whose release archive to install: "linux", "darwin", "windows"
    std::string arch = platform::archName();   // for which processor: "amd64", "arm64"
    std::uint64_t downloadCap = kDownloadCap;  // per download and per archive entry
    // Where the CA bundle is looked for when SSL_CERT_FILE is unset (Linux)
    std::vector<std::string> certStores = platform::systemCertStores();
  };

  // Installs into layout, downloading and renaming through env, and prints its download notice on
  // console; all three must outlive the installer.
  CliInstaller(const Layout& layout, Console& console, platform::Env& env, Options options)
      : layout_(layout), console_(console), env_(env), options_(std::move(options)) {}

  // Makes sure the CLI exists at cliPath, downloading and extracting it when it does not.
  // Reports "First run: ..." and "Arduino CLI is ready." through onLine on a successful install
  // and nothing otherwise; the returned error's text is meant for the user as it is.
  Status ensure(const Context::Ptr& ctx, const LineFn& onLine) EXCLUDES(cliMu_);

  // Removes what an install that was cut short (the program killed) left behind: the archive
  // dataDir/bin/cli-download and the half-unpacked executable cliPath + ".part". Called at start,
  // once no other copy can be installing.
  void removeLeftovers() EXCLUDES(cliMu_);

 private:
  std::string archivePath() const;
  std::string unpackPath() const;

  const Layout& layout_;
  Console& console_;
  platform::Env& env_;
  const Options options_;
  Mutex cliMu_;  // held for a whole ensure, download included
};

// The release asset of an operating system on a processor, or empty when there is none.
std::string_view cliAssetFor(std::string_view os, std::string_view arch);
// The download server's host: TARNWICK_CLI_HOST (host or host:port) when set and non-empty,
// otherwise the build's default host.
std::string cliDownloadHost();
// "https://" + host + "/arduino-cli/arduino-cli_latest_" + asset.
std::string cliDownloadURL(std::string_view host, std::string_view asset);

// Extract the first entry whose last path element is entryName into dest, writing at most cap
// bytes. unzipOne reads a zip archive and skips directories; untarOne reads a gzip-compressed tar
// and takes regular files only.
Status unzipOne(const std::string& archive, const std::string& entryName, const std::string& dest,
                std::uint64_t cap);
Status untarOne(const std::string& archive, const std::string& entryName, const std::string& dest,
                std::uint64_t cap);

// A source of bytes: fills up to n bytes of buf and returns how many (0 at the end), or an error.
using ReadFn = std::function<Result<std::size_t>(char* buf, std::size_t n)>;
// Creates or truncates dest (write only, mode 0755) and copies at most cap bytes into it.
Status writeFile(const std::string& dest, const ReadFn& in, std::uint64_t cap);

}  // namespace tw
