// What File does the same way on every system: ownership of the descriptor moves with the
// object, and the last owner closes it.
#include "platform/file_handle.h"

#include <utility>

namespace tw::platform {

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { close(); }

}  // namespace tw::platform
