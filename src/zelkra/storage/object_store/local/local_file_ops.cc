/*
 * Wraps POSIX file calls for the local object store, turning failed system calls into store
 * exceptions through one helper, except for the probe that returns nullopt on any failure. File
 * attributes are converted once into a FileStat, from which the ETag and the special-file check
 * are derived. A temporary file is written, stamped, flushed and then statted, in that order,
 * because the ETag contains the modification time and size. Two pieces of state outlive a call:
 * the last write stamp, shared by the process, and each DurableDirectories' set of flushed
 * directories.
 */
#include "zelkra/storage/object_store/local/local_file_ops.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <ctime>

#include "zelkra/core/errors/io_error.h"
#include "zelkra/storage/object_store/object_store_error.h"

namespace zelkra::storage::local {

// The error number arrives by value, so the allocations made while building the exception cannot
// disturb it.
void throw_io(int error_code, const std::filesystem::path& context) {
  throw ObjectStoreError::generic(kStoreName,
                                  core::IoError::from_errno(error_code, context.string()));
}

namespace {

FileStat from_stat(const struct stat& st) {
  FileStat out;
  out.device = static_cast<uint64_t>(st.st_dev);
  out.inode = static_cast<uint64_t>(st.st_ino);
  out.size = static_cast<uint64_t>(st.st_size);
  out.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  out.regular = S_ISREG(st.st_mode);
  out.directory = S_ISDIR(st.st_mode);
  if (S_ISFIFO(st.st_mode)) out.special = "FIFO";
  if (S_ISSOCK(st.st_mode)) out.special = "socket";
  if (S_ISCHR(st.st_mode)) out.special = "character device";
  if (S_ISBLK(st.st_mode)) out.special = "block device";
  return out;
}

}  // namespace

void refuse_special_file(std::string_view key, const FileStat& stat) {
  if (stat.special == nullptr) return;
  throw ObjectStoreError::generic(
      kStoreName, fmt::format("key {} is a {}, not a regular file", key, stat.special));
}

FileStat stat_fd(int fd, const std::filesystem::path& context) {
  struct stat st;
  if (::fstat(fd, &st) != 0) throw_io(errno, context);
  return from_stat(st);
}

std::optional<FileStat> stat_path(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw_io(errno, path);
  }
  return from_stat(st);
}

std::optional<FileStat> stat_target(const char* path) noexcept {
  struct stat st;
  // The errno of a failure is dropped, so a nullopt here does not prove that the file is absent.
  if (::stat(path, &st) != 0) return std::nullopt;
  return from_stat(st);
}

namespace {

// Writes `value` in lower-case hexadecimal without leading zeros ("0" for zero) at `out`;
// returns the end.
char* put_etag_hex(char* out, uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Rounds the bit width up to whole hex digits: 255 has 8 bits and takes 2 digits, 256 has 9 bits
  // and takes 3.
  const int n = value == 0 ? 1 : (std::bit_width(value) + 3) / 4;
  for (int i = n; i > 0; value >>= 4) out[--i] = kDigits[value & 15];
  return out + n;
}

}  // namespace

// Every read reports the ETag and every pinned read checks it, so it is written by hand: three
// numbers into one buffer, one allocation.
std::string local_etag(const FileStat& stat) {
  // Three numbers of at most 16 digits and two dashes; no terminator is needed because the string
  // is built from a pointer range.
  char text[3 * 16 + 2];
  char* end = put_etag_hex(text, stat.inode);
  *end++ = '-';
  // The unsigned cast keeps a time before 1970 free of a minus sign and within 16 digits.
  end = put_etag_hex(end, static_cast<uint64_t>(stat.mtime_ns));
  *end++ = '-';
  end = put_etag_hex(end, stat.size);
  return std::string(text, end);
}

int64_t next_write_stamp_ns() {
  static std::atomic<int64_t> last{0};
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const int64_t now = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  int64_t prev = last.load(std::memory_order_relaxed);
  int64_t next;
  do {
    // With the last stamp at 100, a clock reading of 90 or 100 yields 101, while 150 yields 150. A
    // failed exchange reloads prev, so the stamp is recomputed against the winner's and no two
    // threads get the same one.
    next = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, next, std::memory_order_relaxed));
  return next;
}

void set_mtime_ns(int fd, int64_t ns, const std::filesystem::path& context) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the access time as it is.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (::futimens(fd, times) != 0) throw_io(errno, context);
}

void write_all(int fd, std::string_view data, const std::filesystem::path& context) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_io(errno, context);
    }
    // A write may accept only part of the data: if 4 of 10 bytes are taken, the next round writes
    // the other 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void read_exact_into(int fd, uint64_t offset, uint64_t size, char* out, std::string_view context) {
  uint64_t done = 0;
  while (done < size) {
    // pread leaves the descriptor's offset alone, so reads sharing a descriptor do not disturb
    // each other.
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_io(errno, std::filesystem::path(context));
    }
    if (n == 0) {
      throw ObjectStoreError::generic(
          kStoreName,
          core::IoError::other(fmt::format("unexpected end of file reading {} bytes at {} of {}",
                                           size, offset, context)));
    }
    done += static_cast<uint64_t>(n);
  }
}

std::string read_exact(int fd, uint64_t offset, uint64_t size, std::string_view context) {
  std::string out(size, '\0');
  read_exact_into(fd, offset, size, out.data(), context);
  return out;
}

void fsync_fd(int fd, const std::filesystem::path& context) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) throw_io(errno, context);
  }
}

void fsync_directory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) throw_io(errno, dir);
  fsync_fd(fd.get(), dir);
}

std::string random_token() {
  unsigned char bytes[16];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_io(errno, "getrandom");
    }
    filled += static_cast<size_t>(n);
  }
  std::string out;
  out.reserve(32);
  // The two-digit width keeps leading zeros, so byte 10 becomes "0a" and 16 bytes always give 32
  // digits.
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

void DurableDirectories::ensure(const std::filesystem::path& base,
                                const std::filesystem::path& relative) {
  // For "a/b" this handles base/a and then base/a/b, since each mkdir needs its parent to exist.
  std::filesystem::path dir = base;
  for (const auto& part : relative) {
    const std::filesystem::path parent = dir;
    dir /= part;
    {
      // The lock is not held during mkdir and fsync, so slow disk work does not block other
      // callers; two threads may both process a directory, which EEXIST and the set tolerate.
      std::lock_guard lock(mu_);
      if (known_.count(dir.native())) continue;
    }
    if (::mkdir(dir.c_str(), 0755) != 0) {
      if (errno != EEXIST) throw_io(errno, dir);
      // stat_path does not follow a final symlink, so a link to a directory is rejected here with
      // ENOTDIR.
      const std::optional<FileStat> existing = stat_path(dir);
      if (!existing || !existing->directory) throw_io(ENOTDIR, dir);
    }
    // Flush the parent's entry for this directory whether this call or a concurrent writer
    // created it: a writer that saw EEXIST must not rely on the creator's flush having run.
    fsync_directory(parent);
    std::lock_guard lock(mu_);
    // Recorded only after the flush succeeded; if it throws, the next call tries this directory
    // again.
    known_.insert(dir.native());
  }
}

void DurableDirectories::forget() {
  std::lock_guard lock(mu_);
  known_.clear();
}

}  // namespace zelkra::storage::local
