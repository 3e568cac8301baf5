/*
 * Keeps build rows in uniquely named temporary files that their owning object removes when it
 * ends. A file is created exclusively, filled through a 64 KiB write buffer, then rewound and read
 * back through a second 64 KiB buffer. Both buffers share one descriptor and one file position, so
 * rewind must come between writing and reading: it drains the pending bytes and empties the read
 * buffer. Moves pass the descriptor and the path together, which leaves one object to close and
 * remove the file.
 */
#include "zelkra/storage/search/vector/base/spool_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "zelkra/core/errors/io_error.h"
#include "zelkra/core/errors/storage_error.h"

namespace zelkra::storage::vector_v5 {

namespace {

using core::StorageError;

constexpr size_t kWriteBufferBytes = 1 << 16;
constexpr size_t kReadBufferBytes = 1 << 16;
constexpr uint32_t kMaxNameAttempts = 65536;
constexpr std::string_view kNamePrefix = "zelkvg05-spool-";
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

[[noreturn]] void throw_io(int code, std::string_view context) {
  throw StorageError::io(core::IoError::from_errno(code, context));
}

// A fast non-cryptographic generator (splitmix64), one state per thread.
struct NameGenerator {
  uint64_t state;
  NameGenerator() {
    const auto now =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    state = now ^ (std::hash<std::thread::id>{}(std::this_thread::get_id()) << 1);
  }
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform over the 62 alphanumerics (rejection keeps the draw unbiased).
  char character() {
    for (;;) {
      // The top six bits give 0 to 63; 62 and 63 fall outside the alphabet and are drawn again,
      // since folding them back would favour two characters.
      const uint64_t v = next() >> 58;  // 0..63
      if (v < kAlphabet.size()) return kAlphabet[v];
    }
  }
  void reseed_from_system() {
    uint64_t seed = 0;
    if (::getrandom(&seed, sizeof seed, 0) == static_cast<ssize_t>(sizeof seed)) state = seed;
  }
};

NameGenerator& thread_generator() {
  thread_local NameGenerator generator;
  return generator;
}

}  // namespace

SpoolFile SpoolFile::create_in(const std::filesystem::path& dir) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
  if (ec) throw_io(ec.value(), "current directory");
  NameGenerator& generator = thread_generator();
  for (uint32_t attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    // After three taken names, a fresh seed leaves a sequence that another process may share.
    if (attempt == 3) generator.reseed_from_system();
    std::string name(kNamePrefix);
    for (int i = 0; i < 6; ++i) name.push_back(generator.character());
    std::filesystem::path path = absolute / name;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return SpoolFile(fd, std::move(path));
    // Only a taken name is worth another draw; a missing directory or denied access would fail the
    // same way each time.
    if (errno != EEXIST) throw_io(errno, absolute.native());
  }
  throw StorageError::io(
      core::IoError::other("too many temporary files exist: " + absolute.native()));
}

SpoolFile::SpoolFile(SpoolFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      write_buffer_(std::move(other.write_buffer_)),
      read_buffer_(std::move(other.read_buffer_)),
      read_pos_(other.read_pos_) {
  // A moved-from path may keep its text; clearing it stops the other destructor from removing the
  // file that now belongs here.
  other.path_.clear();
}

SpoolFile& SpoolFile::operator=(SpoolFile&& other) noexcept {
  if (this != &other) {
    close_and_remove();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    other.path_.clear();
    write_buffer_ = std::move(other.write_buffer_);
    read_buffer_ = std::move(other.read_buffer_);
    read_pos_ = other.read_pos_;
  }
  return *this;
}

SpoolFile::~SpoolFile() { close_and_remove(); }

// Bytes still in the write buffer are dropped, not written, as the file goes away with them.
// Resetting both fields makes a second call do nothing.
void SpoolFile::close_and_remove() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    path_.clear();
  }
}

void SpoolFile::drain_writes() {
  const char* p = write_buffer_.data();
  size_t left = write_buffer_.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      // The buffer is emptied on failure so that a later flush or rewind does not write a part
      // already in the file a second time.
      write_buffer_.clear();
      throw_io(code, "vector v5 spool write");
    }
    if (n == 0) {
      write_buffer_.clear();
      throw StorageError::io(core::IoError::other("failed to write whole buffer"));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  write_buffer_.clear();
}

void SpoolFile::write_all(std::string_view bytes) {
  // Pending bytes go first to keep the order: with 60,000 buffered, 10,000 more would pass 65,536,
  // so the 60,000 are written and the 10,000 buffered.
  if (write_buffer_.size() + bytes.size() > kWriteBufferBytes) drain_writes();
  if (bytes.size() >= kWriteBufferBytes) {
    write_buffer_.assign(bytes);
    drain_writes();
    return;
  }
  write_buffer_.append(bytes);
}

size_t SpoolFile::read_some(char* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (read_pos_ == read_buffer_.size()) {
      read_buffer_.resize(kReadBufferBytes);
      read_pos_ = 0;
      ssize_t got;
      do {
        got = ::read(fd_, read_buffer_.data(), kReadBufferBytes);
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        const int code = errno;
        read_buffer_.clear();
        throw_io(code, "vector v5 spool read");
      }
      read_buffer_.resize(static_cast<size_t>(got));
      // At the end of the file the buffer is empty and read_pos_ is 0, so the bytes copied so far
      // are returned and a further call asks the file again.
      if (got == 0) break;
    }
    const size_t take = std::min(n - done, read_buffer_.size() - read_pos_);
    std::copy_n(read_buffer_.data() + read_pos_, take, out + done);
    read_pos_ += take;
    done += take;
  }
  return done;
}

void SpoolFile::rewind() {
  drain_writes();
  read_buffer_.clear();
  read_pos_ = 0;
  if (::lseek(fd_, 0, SEEK_SET) < 0) throw_io(errno, "vector v5 spool seek");
}

void SpoolFile::truncate(uint64_t length) {
  drain_writes();
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0)
    throw_io(errno, "vector v5 spool truncate");
}

}  // namespace zelkra::storage::vector_v5
