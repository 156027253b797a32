/*
 * Runs file operations on POSIX descriptors and turns a failed call's errno into an error naming
 * the operation and the path. Calls interrupted by a signal are repeated, except for the close.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/file_handle.h"
#include "platform/posix_error.h"

namespace tw::platform {
namespace {

Error fileError(const char* op, const std::string& path, int err) {
  return posixError(std::string(op) + " " + path, err);
}

}  // namespace

Result<File> File::create(const std::string& path, unsigned mode, FileAccess access) {
  int flags = O_CREAT | O_TRUNC | O_CLOEXEC | (access == FileAccess::readWrite ? O_RDWR : O_WRONLY);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fileError("open", path, errno);
  return File(fd, path);
}

Result<File> File::openRead(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fileError("open", path, errno);
  return File(fd, path);
}

Status File::write(const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd_, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fileError("write", path_, errno);
    }
    // The system may take fewer bytes than asked: with 10 requested and 4 taken, the next round
    // sends the remaining 6.
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return okStatus();
}

Result<std::size_t> File::read(char* data, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, data, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return fileError("read", path_, errno);
  }
}

void File::close() {
  // The field becomes -1 before the system call, so a second close or the destructor cannot hit a
  // number that has since been reused.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace tw::platform
