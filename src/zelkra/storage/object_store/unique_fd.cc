/*
 * Closes the held descriptor on destruction and before move assignment takes over another;
 * self-move changes nothing.
 */
#include "zelkra/storage/object_store/unique_fd.h"

#include <unistd.h>

namespace zelkra::storage {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zelkra::storage
