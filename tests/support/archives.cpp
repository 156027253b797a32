/*
 * Builds tar.gz, plain gzip and zip files on disk through libarchive, from entries described in
 * memory. Each public writer picks a format, filter and options, opens the output, passes its
 * entries to one shared loop and closes the archive. libarchive needs that order: the format and
 * options must be settled before the open, and each entry's header must come before its data. A
 * checked step that fails throws std::runtime_error, and the owning pointers free the libarchive
 * objects on the way out.
 */
#include "support/archives.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <string>

namespace twtest {
namespace {

struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// libarchive's results fall as they get worse, so warnings pass and only ARCHIVE_FAILED and
// ARCHIVE_FATAL throw. The error string may be null, hence the "?" in its place.
void check(archive* a, int r, const char* what) {
  if (r < ARCHIVE_WARN)
    throw std::runtime_error(std::string(what) + ": " + (archive_error_string(a) ?: "?"));
}

void writeAll(archive* a, const std::vector<ArchiveEntry>& entries) {
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    switch (e.kind) {
      case ArchiveEntry::Kind::dir:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        archive_entry_set_perm(entry.get(), 0755);
        archive_entry_set_size(entry.get(), 0);
        break;
      case ArchiveEntry::Kind::symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_perm(entry.get(), 0777);
        archive_entry_set_symlink(entry.get(), e.content.c_str());
        archive_entry_set_size(entry.get(), 0);
        break;
      case ArchiveEntry::Kind::file:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0755);
        // The size goes into the header before any data, so it must equal what the code below
        // writes. A nonzero randomBytes replaces content and zeroPadding; otherwise 5 bytes of
        // content with 10 of padding declare 15.
        archive_entry_set_size(
            entry.get(), e.randomBytes ? static_cast<la_int64_t>(e.randomBytes)
                                       : static_cast<la_int64_t>(e.content.size() + e.zeroPadding));
        break;
    }
    check(a, archive_write_header(a, entry.get()), "write header");
    if (e.kind != ArchiveEntry::Kind::file) continue;
    if (e.randomBytes == 0) {
      // archive_write_data returns a byte count or a negative error, so a failure is passed to
      // check as ARCHIVE_FATAL to make it throw.
      if (!e.content.empty() && archive_write_data(a, e.content.data(), e.content.size()) < 0)
        check(a, ARCHIVE_FATAL, "write data");
      const std::vector<char> zeros(1 << 20);
      for (std::uint64_t left = e.zeroPadding; left > 0;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        if (archive_write_data(a, zeros.data(), n) < 0) check(a, ARCHIVE_FATAL, "write data");
        left -= n;
      }
      continue;
    }
    // Seeding with the size makes the bytes repeatable: two entries of equal randomBytes get the
    // same data, which hardly compresses.
    std::mt19937_64 rng(e.randomBytes);
    std::vector<std::uint64_t> block(8192);
    for (std::uint64_t left = e.randomBytes; left > 0;) {
      for (auto& w : block) w = rng();
      // A block is 8192 words of 8 bytes, so 100000 bytes go out as 65536 and then 34464.
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size() * 8));
      if (archive_write_data(a, block.data(), n) < 0) check(a, ARCHIVE_FATAL, "write data");
      left -= n;
    }
  }
}

}  // namespace

ArchiveEntry fileEntry(std::string name, std::string content) {
  return ArchiveEntry{std::move(name), std::move(content), ArchiveEntry::Kind::file, 0};
}

ArchiveEntry dirEntry(std::string name) {
  return ArchiveEntry{std::move(name), "", ArchiveEntry::Kind::dir, 0};
}

void writeTarGz(const std::filesystem::path& out, const std::vector<ArchiveEntry>& entries,
                int gzipLevel) {
  std::unique_ptr<archive, WriterDeleter> a(archive_write_new());
  archive_write_set_format_pax_restricted(a.get());
  archive_write_add_filter_gzip(a.get());
  // Zero or a negative level keeps the filter's default.
  if (gzipLevel > 0)
    check(a.get(),
          archive_write_set_filter_option(a.get(), "gzip", "compression-level",
                                          std::to_string(gzipLevel).c_str()),
          "gzip level");
  check(a.get(), archive_write_open_filename(a.get(), out.c_str()), "open");
  writeAll(a.get(), entries);
  // Closed explicitly because the last data is flushed here, and the deleter would discard an
  // error.
  check(a.get(), archive_write_close(a.get()), "close");
}

void writeGzip(const std::filesystem::path& out, const std::string& content) {
  std::unique_ptr<archive, WriterDeleter> a(archive_write_new());
  archive_write_set_format_raw(a.get());
  archive_write_add_filter_gzip(a.get());
  check(a.get(), archive_write_open_filename(a.get(), out.c_str()), "open");
  // The raw format takes a single regular file and stores no header, so the name "data" does not
  // reach the output.
  writeAll(a.get(), {fileEntry("data", content)});
  check(a.get(), archive_write_close(a.get()), "close");
}

void writeZip(const std::filesystem::path& out, const std::vector<ArchiveEntry>& entries,
              ZipMethod method) {
  std::unique_ptr<archive, WriterDeleter> a(archive_write_new());
  archive_write_set_format_zip(a.get());
  archive_write_set_options(
      a.get(), method == ZipMethod::store ? "zip:compression=store" : "zip:compression=deflate");
  check(a.get(), archive_write_open_filename(a.get(), out.c_str()), "open");
  writeAll(a.get(), entries);
  check(a.get(), archive_write_close(a.get()), "close");
}

}  // namespace twtest
