#include "toolchain/cli_install.h"

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/defer.h"
#include "base/version.h"
#include "platform/file_handle.h"
#include "platform/fs_path.h"
#include "platform/system.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBufferSize = 64 * 1024;

// The CLI's release archive for each system and processor the program installs it on.
struct Asset {
  std::string_view os;
  std::string_view arch;
  std::string_view name;
};
constexpr std::array<Asset, 4> kAssets{{
    {"windows", "amd64", "Windows_64bit.zip"},
    {"linux", "amd64", "Linux_64bit.tar.gz"},
    {"linux", "arm64", "Linux_ARM64.tar.gz"},
    {"darwin", "amd64", "macOS_64bit.tar.gz"},
}};

// ---- extraction -------------------------------------------------------------------------------

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

std::string archiveError(archive* a, const char* fallback) {
  const char* text = archive_error_string(a);
  return text && *text ? text : fallback;
}

// The last path element of an entry name; "/" and "\" both separate, trailing ones do not count.
std::string_view lastElement(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  auto cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

Status writeEntry(archive* a, const std::string& dest, std::uint64_t cap) {
  return writeFile(
      dest,
      [a](char* buf, std::size_t n) -> Result<std::size_t> {
        la_ssize_t got = archive_read_data(a, buf, n);
        if (got < 0) return Error(archiveError(a, "damaged archive entry"));
        return static_cast<std::size_t>(got);
      },
      cap);
}

// Opens an archive file by its UTF-8 name. On Windows the narrow call would read the name in the
// ANSI code page; the wide one passes it to the system unchanged.
int openArchive(archive* a, const std::string& path) {
#if defined(_WIN32)
  return archive_read_open_filename_w(a, platform::fsPath(path).c_str(), kBufferSize);
#else
  return archive_read_open_filename(a, path.c_str(), kBufferSize);
#endif
}

// Checks the fixed start of a gzip member: magic bytes and the deflate method.
Status checkGzipHeader(const std::string& path) {
  auto file = platform::File::openRead(path);
  if (!file) return file.error();
  unsigned char head[10];
  std::size_t got = 0;
  while (got < sizeof head) {
    auto n = file->read(reinterpret_cast<char*>(head) + got, sizeof head - got);
    if (!n) return n.error();
    if (*n == 0) break;
    got += *n;
  }
  if (got < sizeof head || head[0] != 0x1f || head[1] != 0x8b || head[2] != 8)
    return Error("invalid gzip header");
  return okStatus();
}

Error notFound(const std::string& entryName) {
  return Error(entryName + " not found in the download");
}

}  // namespace

// The downloaded archive while an install runs.
std::string CliInstaller::archivePath() const {
  return joinPath(joinPath(layout_.dataDir, "bin"), "cli-download");
}

// The executable while it is being unpacked, in the same folder so that the rename to cliPath
// stays on one file system.
std::string CliInstaller::unpackPath() const { return layout_.cliPath + ".part"; }

// ---- public -----------------------------------------------------------------------------------

std::string_view cliAssetFor(std::string_view os, std::string_view arch) {
  for (const auto& a : kAssets)
    if (a.os == os && a.arch == arch) return a.name;
  return {};
}

std::string cliDownloadHost() {
  std::string host = platform::getEnv("TARNWICK_CLI_HOST");
  return host.empty() ? std::string(TW_CLI_DOWNLOAD_HOST) : host;
}

std::string cliDownloadURL(std::string_view host, std::string_view asset) {
  return "https://" + std::string(host) + "/arduino-cli/arduino-cli_latest_" + std::string(asset);
}

Status writeFile(const std::string& dest, const ReadFn& in, std::uint64_t cap) {
  auto file = platform::File::create(dest, 0755, platform::FileAccess::writeOnly);
  if (!file) return file.error();
  std::vector<char> buf(kBufferSize);
  std::uint64_t copied = 0;
  while (copied < cap) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), cap - copied));
    auto got = in(buf.data(), want);
    if (!got) return got.error();
    if (*got == 0) break;
    if (Status s = file->write(buf.data(), *got); !s) return s;
    copied += *got;
  }
  return okStatus();
}

Status unzipOne(const std::string& archivePath, const std::string& entryName,
                const std::string& dest, std::uint64_t cap) {
  ArchivePtr a(archive_read_new());
  // The seekable reader works from the central directory, as zip readers do: an archive cut
  // short (no directory at its end) cannot be opened.
  archive_read_support_format_zip_seekable(a.get());
  if (openArchive(a.get(), archivePath) != ARCHIVE_OK)
    return Error(archiveError(a.get(), "cannot open the zip archive"));
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return notFound(entryName);
    if (r < ARCHIVE_WARN) return Error(archiveError(a.get(), "damaged zip archive"));
    const char* name = archive_entry_pathname(entry);
    if (!name || lastElement(name) != entryName) continue;
    if (archive_entry_filetype(entry) == AE_IFDIR) continue;
    return writeEntry(a.get(), dest, cap);
  }
}

Status untarOne(const std::string& archivePath, const std::string& entryName,
                const std::string& dest, std::uint64_t cap) {
  if (Status s = checkGzipHeader(archivePath); !s) return s;
  ArchivePtr a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // Opening already looks for the first tar header; failing that is "not found" like any other
  // header that cannot be read.
  if (openArchive(a.get(), archivePath) != ARCHIVE_OK ||
      archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
    return notFound(entryName);
  for (;;) {
    archive_entry* entry = nullptr;
    // Any failure to read the next header, the end included, means the entry is not there.
    if (archive_read_next_header(a.get(), &entry) < ARCHIVE_WARN) return notFound(entryName);
    const char* name = archive_entry_pathname(entry);
    if (!name || lastElement(name) != entryName) continue;
    // Regular files only: not directories, links or devices.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry)) continue;
    return writeEntry(a.get(), dest, cap);
  }
}

Status CliInstaller::ensure(const Context::Ptr& ctx, const LineFn& onLine) {
  // Held for the whole call, download included; waiting for it does not watch ctx.
  MutexLock lock(cliMu_);
  const std::string& cliPath = layout_.cliPath;
  std::error_code ec;
  (void)fs::status(platform::fsPath(cliPath), ec);
  if (!ec) return okStatus();  // anything there counts as installed

  std::string_view asset = cliAssetFor(options_.os, options_.arch);
  if (asset.empty()) return Error("this computer type is not supported yet");
  const std::string url = cliDownloadURL(options_.downloadHost, asset);
  onLine("First run: downloading Arduino CLI (about 30 MB)\xE2\x80\xA6");
  console_.printLine("  Downloading Arduino CLI from " + url);

  const std::string archive = archivePath();
  const std::string unpacked = unpackPath();
  // Whatever an earlier attempt left behind goes first.
  fs::remove(platform::fsPath(archive), ec);
  fs::remove(platform::fsPath(unpacked), ec);
  if (Status s = env_.httpsGet(ctx, url, archive, options_.downloadCap, options_.certStores); !s) {
    // Without a certificate store the internet is not what to check.
    if (s.error().kind() == ErrorKind::noCertStore)
      return Error("Could not download Arduino CLI: " + s.error().text() + ".");
    return Error("Could not download Arduino CLI. Check your internet. (" + s.error().text() + ")");
  }

  // From here the archive and the half-made executable go on every way out. The executable is
  // written under its own name and renamed to cliPath only once whole, so a program killed while
  // unpacking leaves no file at cliPath, which would count as installed for ever.
  Defer removeFiles([&] {
    std::error_code ignored;
    fs::remove(platform::fsPath(archive), ignored);
    fs::remove(platform::fsPath(unpacked), ignored);
  });

  const std::string entryName = platform::utf8Path(platform::fsPath(cliPath).filename());
  Status done = asset.ends_with(".zip")
                    ? unzipOne(archive, entryName, unpacked, options_.downloadCap)
                    : untarOne(archive, entryName, unpacked, options_.downloadCap);
  if (!done) return Error("Could not unpack Arduino CLI: " + done.error().text());
  fs::permissions(platform::fsPath(unpacked), fs::perms(0755), fs::perm_options::replace, ec);
  if (Status s = env_.replaceFile(unpacked, cliPath); !s)
    return Error("Could not unpack Arduino CLI: " + s.error().text());
  onLine("Arduino CLI is ready.");
  return okStatus();
}

void CliInstaller::removeLeftovers() {
  MutexLock lock(cliMu_);
  std::error_code ignored;
  fs::remove(platform::fsPath(archivePath()), ignored);
  fs::remove(platform::fsPath(unpackPath()), ignored);
}

}  // namespace tw
