// Builds real archives for the installer tests: gzip-compressed tar and zip (stored or deflated),
// written by libarchive, streamed so that large entries never sit in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace twtest {

struct ArchiveEntry {
  enum class Kind { file, dir, symlink };
  std::string name;
  std::string content;  // a file's bytes, or a link's target
  Kind kind = Kind::file;
  std::uint64_t randomBytes = 0;  // when non-zero: a file of that many incompressible bytes
  std::uint64_t zeroPadding = 0;  // zero bytes after content, streamed (a large, small archive)
};

ArchiveEntry fileEntry(std::string name, std::string content);
ArchiveEntry dirEntry(std::string name);

enum class ZipMethod { store, deflate };

// gzipLevel 1 to 9; 0 keeps libarchive's default.
void writeTarGz(const std::filesystem::path& out, const std::vector<ArchiveEntry>& entries,
                int gzipLevel = 0);
// A plain gzip file holding content (no archive inside).
void writeGzip(const std::filesystem::path& out, const std::string& content);
void writeZip(const std::filesystem::path& out, const std::vector<ArchiveEntry>& entries,
              ZipMethod method = ZipMethod::deflate);

}  // namespace twtest
