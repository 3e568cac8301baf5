#include "zelkra/storage/object_store/local/local_direct_write.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "zelkra/storage/object_store/local/local_file_ops.h"

namespace zelkra::storage::local {

namespace {

// Offsets, lengths and the buffer are multiples of this: every device block size up to a page.
constexpr size_t kDirectAlignment = 4096;
// The bytes one direct write takes from the buffer.
constexpr size_t kDirectChunkBytes = size_t{8} << 20;

std::atomic<uint64_t> g_direct_writes{0};

bool road_on() {
  const char* value = std::getenv(kDirectBodyWritesEnv);
  return value == nullptr || std::string_view(value) != "0";
}

struct FreeAligned {
  void operator()(char* p) const { std::free(p); }
};

// Writes `n` bytes of `buffer` at `offset`; a short write goes on where it stopped. Returns
// the errno of a failure, 0 on success.
int pwrite_all(int fd, const char* buffer, size_t n, uint64_t offset) {
  while (n > 0) {
    const ssize_t written = ::pwrite(fd, buffer, n, static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    buffer += written;
    n -= static_cast<size_t>(written);
    offset += static_cast<uint64_t>(written);
  }
  return 0;
}

}  // namespace

bool write_direct(int fd, std::string_view data, const std::filesystem::path& context) {
  if (data.size() < kDirectWriteMinBytes || !road_on()) return false;
  // A second open file description of the same file, with direct writes.
  UniqueFd direct(
      ::open(fmt::format("/proc/self/fd/{}", fd).c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC));
  if (!direct.valid()) return false;
  std::unique_ptr<char, FreeAligned> buffer(
      static_cast<char*>(std::aligned_alloc(kDirectAlignment, kDirectChunkBytes)));
  if (!buffer) return false;
  uint64_t offset = 0;
  while (offset < data.size()) {
    const size_t n =
        static_cast<size_t>(std::min<uint64_t>(kDirectChunkBytes, data.size() - offset));
    std::memcpy(buffer.get(), data.data() + offset, n);
    // The last block is padded with zeros and cut off after.
    const size_t padded = (n + kDirectAlignment - 1) / kDirectAlignment * kDirectAlignment;
    std::memset(buffer.get() + n, 0, padded - n);
    if (const int err = pwrite_all(direct.get(), buffer.get(), padded, offset)) {
      // Refused at the first write: the file takes no direct writes of this form. It is left
      // empty for the caller's buffered write.
      if (offset == 0 && err == EINVAL) {
        if (::ftruncate(fd, 0) != 0) throw_io(errno, context);
        return false;
      }
      throw_io(err, context);
    }
    offset += n;
  }
  if (data.size() % kDirectAlignment != 0 &&
      ::ftruncate(fd, static_cast<off_t>(data.size())) != 0) {
    throw_io(errno, context);
  }
  g_direct_writes.fetch_add(1, std::memory_order_relaxed);
  return true;
}

uint64_t direct_body_writes() { return g_direct_writes.load(std::memory_order_relaxed); }

}  // namespace zelkra::storage::local
