#include "zelkra/storage/object_store/local/local_direct_write.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "zelkra/core/runtime/profile_registry.h"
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

// The next bytes of what is written, into `out` (room for `n`); how many (0: the end).
using Fill = std::function<size_t(char* out, size_t n)>;

// Fills `out` with `n` bytes unless the source ends first; how many it filled.
size_t fill_fully(const Fill& fill, char* out, size_t n) {
  size_t filled = 0;
  while (filled < n) {
    const size_t got = fill(out + filled, n - filled);
    if (got == 0) break;
    filled += got;
  }
  return filled;
}

// The direct road of write_direct and write_files_direct: false, with `fd` empty, when the file
// takes no direct writes.
bool write_direct_from(int fd, const Fill& fill, const std::filesystem::path& context) {
  // A second open file description of the same file, with direct writes.
  UniqueFd direct(
      ::open(fmt::format("/proc/self/fd/{}", fd).c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC));
  if (!direct.valid()) return false;
  // Two buffers take turns: the next is filled on a thread of its own while the disk takes the
  // one before (a direct write waits for the device; the fill is a copy).
  std::unique_ptr<char, FreeAligned> buffers[2];
  for (auto& buffer : buffers) {
    buffer.reset(static_cast<char*>(std::aligned_alloc(kDirectAlignment, kDirectChunkBytes)));
    if (!buffer) return false;
  }
  uint64_t offset = 0;
  size_t turn = 0;
  size_t n = fill_fully(fill, buffers[0].get(), kDirectChunkBytes);
  while (n > 0) {
    char* const buffer = buffers[turn].get();
    // The last block is padded with zeros and cut off after.
    const size_t padded = (n + kDirectAlignment - 1) / kDirectAlignment * kDirectAlignment;
    std::memset(buffer + n, 0, padded - n);
    std::future<size_t> next;  // waited for on every path: its destructor joins
    if (n == kDirectChunkBytes) {
      next = std::async(std::launch::async, [&fill, other = buffers[turn ^ 1].get()] {
        return fill_fully(fill, other, kDirectChunkBytes);
      });
    }
    if (const int err = pwrite_all(direct.get(), buffer, padded, offset)) {
      if (next.valid()) next.wait();
      // Refused at the first write: the file takes no direct writes of this form. It is left
      // empty for the caller's buffered write.
      if (offset == 0 && err == EINVAL) {
        if (::ftruncate(fd, 0) != 0) throw_io(errno, context);
        return false;
      }
      throw_io(err, context);
    }
    offset += n;
    n = next.valid() ? next.get() : 0;
    turn ^= 1;
  }
  if (offset % kDirectAlignment != 0 && ::ftruncate(fd, static_cast<off_t>(offset)) != 0) {
    throw_io(errno, context);
  }
  g_direct_writes.fetch_add(1, std::memory_order_relaxed);
  core::profile::record("LocalStore.direct_body_write", 0);
  return true;
}

}  // namespace

bool write_direct(int fd, std::string_view data, const std::filesystem::path& context) {
  if (data.size() < kDirectWriteMinBytes || !road_on()) return false;
  const Fill fill = [&data](char* out, size_t n) {
    const size_t take = std::min(n, data.size());
    std::memcpy(out, data.data(), take);
    data.remove_prefix(take);
    return take;
  };
  return write_direct_from(fd, fill, context);
}

bool write_files_direct(int fd, std::span<const std::filesystem::path> sources,
                        const std::filesystem::path& context) {
  if (!road_on()) return false;
  std::vector<UniqueFd> inputs;
  uint64_t total = 0;
  for (const std::filesystem::path& source : sources) {
    inputs.emplace_back(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!inputs.back().valid()) throw_io(errno, source);
    const FileStat stat = stat_fd(inputs.back().get(), source);
    refuse_special_file(source.string(), stat);
    total += stat.size;
  }
  if (total < kDirectWriteMinBytes) return false;
  size_t at = 0;
  const Fill fill = [&](char* out, size_t n) -> size_t {
    while (at < inputs.size()) {
      const ssize_t got = ::read(inputs[at].get(), out, n);
      if (got < 0) {
        if (errno == EINTR) continue;
        throw_io(errno, sources[at]);
      }
      if (got > 0) return static_cast<size_t>(got);
      ++at;
    }
    return 0;
  };
  return write_direct_from(fd, fill, context);
}

bool write_spooled_direct(int fd, std::span<const std::string> prefix, std::span<const int> sources,
                          uint64_t total, const std::filesystem::path& context) {
  if (total < kDirectWriteMinBytes || !road_on()) return false;
  size_t chunk = 0;
  size_t chunk_offset = 0;
  size_t source = 0;
  uint64_t source_offset = 0;
  const Fill fill = [&](char* out, size_t n) -> size_t {
    for (; chunk < prefix.size(); ++chunk, chunk_offset = 0) {
      if (chunk_offset < prefix[chunk].size()) {
        const size_t take = std::min(n, prefix[chunk].size() - chunk_offset);
        std::memcpy(out, prefix[chunk].data() + chunk_offset, take);
        chunk_offset += take;
        return take;
      }
    }
    while (source < sources.size()) {
      const ssize_t got = ::pread(sources[source], out, n, static_cast<off_t>(source_offset));
      if (got < 0) {
        if (errno == EINTR) continue;
        throw_io(errno, context);
      }
      if (got > 0) {
        source_offset += static_cast<uint64_t>(got);
        return static_cast<size_t>(got);
      }
      ++source;
      source_offset = 0;
    }
    return 0;
  };
  return write_direct_from(fd, fill, context);
}

uint64_t direct_body_writes() { return g_direct_writes.load(std::memory_order_relaxed); }

}  // namespace zelkra::storage::local
