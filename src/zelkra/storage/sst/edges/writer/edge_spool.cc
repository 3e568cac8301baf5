/*
 * Collects appended bytes in a memory buffer, spills them to an unnamed temporary file and at last
 * gives that file away, positioned at its start. length_ counts all bytes appended, file_bytes_
 * those that reached the file; the difference sits in buffer_. Bytes enter the file through
 * write_file alone, which also feeds the checksum tally, so the checksums are complete only after
 * the buffer is flushed. The order is checksum_pages, the writes, seal, then page_checksums.
 */
#include "zelkra/storage/sst/edges/writer/edge_spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "zelkra/core/errors/io_error.h"
#include "zelkra/core/errors/storage_error.h"

namespace zelkra::storage::sst::edges {
namespace {

using core::IoError;
using core::StorageError;

constexpr size_t kWriteBufferBytes = 64 * 1024;
constexpr size_t kCopyBufferBytes = 1 << 20;

StorageError io_error(std::string_view step, int code) {
  return StorageError::io(IoError::from_errno_after(step, code));
}

std::filesystem::path spool_directory() {
  const char* dir = std::getenv("ZELKRA_SPOOL_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  // With an error code the call does not throw; on failure it gives an empty path, and /tmp is
  // used.
  std::error_code ignored;
  auto temp = std::filesystem::temp_directory_path(ignored);
  return temp.empty() ? std::filesystem::path("/tmp") : temp;
}

// An unnamed file: O_TMPFILE where the file system has it, else a file unlinked at once.
int create_unnamed(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Only the errors that tell of missing O_TMPFILE support lead to the named file; others, such as
  // a full disk, go back to the caller with errno intact.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = (dir / ".edgespoolXXXXXX").string();
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

void write_fd_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io_error("edge spool write", errno);
    }
    // A write may take fewer bytes than asked, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void read_fd_exact(int fd, char* out, size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, out, n);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw io_error("edge spool read", errno);
    }
    if (got == 0) throw StorageError::io(IoError::other("edge spool read: unexpected end of file"));
    out += got;
    n -= static_cast<size_t>(got);
  }
}

void EdgeSpool::ensure_file() {
  if (fd_.valid()) return;
  const int fd = create_unnamed(spool_directory());
  if (fd < 0) throw io_error("edge spool create", errno);
  fd_ = UniqueFd(fd);
}

void EdgeSpool::PageTally::add(std::string_view bytes) {
  whole.update(bytes);
  while (!bytes.empty()) {
    // Cuts at the page border: with pages of 4096 and 4000 bytes filled, 200 new bytes give 96 to
    // this page and 104 to the next.
    const size_t take =
        static_cast<size_t>(std::min<uint64_t>(bytes.size(), page_size - page_fill));
    page.update(bytes.substr(0, take));
    page_fill += take;
    bytes.remove_prefix(take);
    if (page_fill == page_size) {
      pages.push_back(page.digest());
      page.reset();
      page_fill = 0;
    }
  }
}

void EdgeSpool::write_file(std::string_view bytes) {
  ensure_file();
  write_fd_all(fd_.get(), bytes);
  file_bytes_ += bytes.size();
  if (tally_) tally_->add(bytes);
}

void EdgeSpool::flush_buffer() {
  if (buffer_.empty()) return;
  write_file(buffer_);
  buffer_.clear();
}

void EdgeSpool::write_all(std::string_view bytes) {
  // Compared by subtraction, because the sum itself could wrap.
  if (bytes.size() > std::numeric_limits<uint64_t>::max() - length_) {
    throw StorageError::io(IoError::other("edge spool length exceeds u64"));
  }
  length_ += bytes.size();
  if (buffer_.size() + bytes.size() <= kWriteBufferBytes) {
    if (buffer_.capacity() < kWriteBufferBytes) buffer_.reserve(kWriteBufferBytes);
    buffer_.append(bytes);
    return;
  }
  // The older bytes must go out first, or a large write that bypasses the buffer would land ahead
  // of them. With 65535 bytes buffered, a write of 2 flushes them and leaves 2 in the buffer.
  flush_buffer();
  if (bytes.size() >= kWriteBufferBytes) {
    write_file(bytes);
  } else {
    buffer_.append(bytes);
  }
}

void EdgeSpool::write_u64(uint64_t value) {
  char bytes[8];
  // Shifts give the low byte first whatever the byte order of the machine.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  write_all(std::string_view(bytes, 8));
}

void EdgeSpool::reset() {
  buffer_.clear();
  length_ = 0;
  if (tally_) tally_ = std::make_unique<PageTally>(tally_->page_size);
  // A file that never got a byte is empty and at its start already: most resets of a reused
  // spool cost no system call.
  if (file_bytes_ == 0) return;
  if (::ftruncate(fd_.get(), 0) != 0) throw io_error("edge spool truncate", errno);
  // ftruncate leaves the file position where it was; without the seek the next write would leave a
  // gap of zeros before it.
  if (::lseek(fd_.get(), 0, SEEK_SET) != 0) throw io_error("edge spool seek", errno);
  file_bytes_ = 0;
}

void EdgeSpool::rewind() {
  ensure_file();
  flush_buffer();
  if (::lseek(fd_.get(), 0, SEEK_SET) != 0) throw io_error("edge spool seek", errno);
}

void EdgeSpool::read_exact(char* out, size_t n) { read_fd_exact(fd_.get(), out, n); }

void EdgeSpool::copy_from(EdgeSpool& from, uint64_t bytes) {
  from.rewind();
  // Sized by the smaller of the two, so small copies stay cheap; for 0 bytes the chunk is empty
  // and the loop does not run.
  std::string chunk(static_cast<size_t>(std::min<uint64_t>(bytes, kCopyBufferBytes)), '\0');
  while (bytes > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes, chunk.size()));
    from.read_exact(chunk.data(), n);
    write_all(std::string_view(chunk.data(), n));
    bytes -= n;
  }
}

UniqueFd EdgeSpool::seal() {
  ensure_file();
  flush_buffer();
  // No fsync: the file is unnamed and dies with the process, so stable storage would cost
  // disk writes and protect nothing; the upload reads it through the page cache.
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) throw io_error("edge spool metadata", errno);
  const uint64_t file_length = static_cast<uint64_t>(st.st_size);
  if (file_length != length_) {
    throw StorageError::invariant("edge spool length " + std::to_string(length_) +
                                  " disagrees with file length " + std::to_string(file_length));
  }
  if (::lseek(fd_.get(), 0, SEEK_SET) != 0) throw io_error("edge spool seek", errno);
  // Only the descriptor leaves: the length and the tally stay, so length() and page_checksums()
  // still answer afterwards.
  return std::move(fd_);
}

void EdgeSpool::checksum_pages(uint32_t page_size) {
  // A page size of 0 would keep PageTally::add from ever advancing.
  if (length_ != 0 || page_size == 0) {
    throw StorageError::invariant("edge spool checksums start before the first byte");
  }
  tally_ = std::make_unique<PageTally>(page_size);
}

SpoolChecksums EdgeSpool::page_checksums() const {
  if (!tally_ || !buffer_.empty() || file_bytes_ != length_) {
    throw StorageError::invariant("edge spool checksums taken before its bytes are sealed");
  }
  SpoolChecksums out;
  out.pages = tally_->pages;
  // The short last page is added to the result and not to the tally, so a second call gives the
  // same answer.
  if (tally_->page_fill != 0) out.pages.push_back(tally_->page.digest());
  out.whole = tally_->whole.digest();
  return out;
}

}  // namespace zelkra::storage::sst::edges
