// Files through the C runtime's descriptors, opened in binary mode and never inherited by
// child processes. Paths are UTF-8 and are converted for the wide-character calls.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/file_handle.h"
#include "platform/win_text.h"

namespace tw::platform {
namespace {

Error fileError(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// Only the write bits count: 0600 & 0222 is 0200, so the file is writable, while 0444 leaves 0 and
// gives a read-only file.
int permissions(unsigned mode) { return (mode & 0222) ? (_S_IREAD | _S_IWRITE) : _S_IREAD; }

}  // namespace

Result<File> File::create(const std::string& path, unsigned mode, FileAccess access) {
  // Binary mode keeps the runtime from turning LF into CR LF, so the file holds exactly the bytes
  // given.
  int flags = _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT |
              (access == FileAccess::readWrite ? _O_RDWR : _O_WRONLY);
  int fd = ::_wopen(widen(path).c_str(), flags, permissions(mode));
  if (fd < 0) return fileError("open", path, errno);
  return File(fd, path);
}

Result<File> File::openRead(const std::string& path) {
  int fd = ::_wopen(widen(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return fileError("open", path, errno);
  return File(fd, path);
}

Status File::write(const char* data, std::size_t n) {
  while (n > 0) {
    // _write takes an unsigned count but returns an int, so each round is held to 1 GiB to keep
    // the result in range.
    unsigned part = static_cast<unsigned>(n > 0x40000000 ? 0x40000000 : n);
    int w = ::_write(fd_, data, part);
    if (w < 0) return fileError("write", path_, errno);
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return okStatus();
}

Result<std::size_t> File::read(char* data, std::size_t n) {
  // One call delivers at most 1 GiB even when n is larger, so a short count does not mean the end
  // of the file.
  unsigned part = static_cast<unsigned>(n > 0x40000000 ? 0x40000000 : n);
  int r = ::_read(fd_, data, part);
  if (r < 0) return fileError("read", path_, errno);
  return static_cast<std::size_t>(r);
}

void File::close() {
  // Resetting fd_ here turns every later close, the destructor's included, into a no-op.
  if (fd_ >= 0) ::_close(std::exchange(fd_, -1));
}

}  // namespace tw::platform
