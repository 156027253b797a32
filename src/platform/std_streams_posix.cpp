/*
 * Passes bytes straight between the caller and the standard descriptors, retrying a call that a
 * signal interrupted and giving up silently on other errors.
 */
#include <errno.h>
#include <unistd.h>

#include "platform/std_streams.h"

namespace tw::platform {

namespace {

void writeAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void writeStdout(std::string_view bytes) { writeAll(STDOUT_FILENO, bytes); }

void writeStderr(std::string_view bytes) { writeAll(STDERR_FILENO, bytes); }

void readStdinLine() {
  for (;;) {
    char c;
    // Taking one byte per read leaves input after the line feed unread for the next reader.
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return;
  }
}

}  // namespace tw::platform
