// An open file as a move-only handle that closes itself: created with a permission mode, or
// opened for reading, and used for streamed reads and writes. OS errors become error values as
// "<operation> <path>: <reason>". One File belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"

namespace tw::platform {

enum class FileAccess { writeOnly, readWrite };

class File {
 public:
  // Creates path, or truncates it when it exists. mode gives the permission bits of a new file
  // (less the umask); on Windows it only decides that the file is not read-only.
  static Result<File> create(const std::string& path, unsigned mode, FileAccess access);
  // Opens an existing file for reading.
  static Result<File> openRead(const std::string& path);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File();

  // Writes all n bytes or fails.
  Status write(const char* data, std::size_t n);
  // Reads up to n bytes; 0 at the end of the file.
  Result<std::size_t> read(char* data, std::size_t n);
  // Closes now; later calls do nothing. Closing errors are not reported.
  void close();

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace tw::platform
