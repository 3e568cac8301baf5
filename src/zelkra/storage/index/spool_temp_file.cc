/*
 * Wraps an unnamed temporary file with one write buffer and one read buffer over a single
 * descriptor and file position. At most one of the buffers holds bytes: write_all drops what was
 * read ahead before it buffers, and read_some drains pending writes before it fills. Positioned
 * reads and writes use pread and pwrite, which leave the file position alone, but they too drain
 * first so that the file is up to date. The two copy functions at the end move bytes between such
 * files in chunks.
 */
#include "zelkra/storage/index/spool_temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "zelkra/core/errors/io_error.h"
#include "zelkra/core/errors/storage_error.h"

namespace zelkra::storage {

namespace {

using core::StorageError;

constexpr size_t kWriteBufferBytes = 1 << 16;
constexpr size_t kReadBufferBytes = 1 << 16;

[[noreturn]] void throw_io(int code, std::string_view context) {
  throw StorageError::io(core::IoError::from_errno(code, context));
}

// A write that accepts no bytes would otherwise be retried for ever.
[[noreturn]] void throw_short_write() {
  throw StorageError::io(core::IoError::other("failed to write whole buffer"));
}

// An unnamed file in `dir`: O_TMPFILE where the file system offers it, else a named file that
// is unlinked at once, so that in both cases closing it removes it.
int open_anonymous(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // These codes mean that O_TMPFILE itself is not available here, so the named file is tried.
  // Another code, such as ENOENT for a missing directory, is a real failure and is reported.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    throw_io(errno, dir.native());
  }
  std::string pattern = (dir / "zelkra-spool-XXXXXX").native();
  // mkostemp writes the chosen name into the pattern in place, which is why the unlink below can
  // use the same string.
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) throw_io(errno, dir.native());
  ::unlink(pattern.c_str());
  return fd;
}

}  // namespace

// The error_code overload does not throw for an unusable directory setting; "/tmp" stands in for
// it.
std::filesystem::path system_temp_dir() {
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return "/tmp";
  return tmp;
}

std::filesystem::path general_spool_dir(const core::EnvLookup& env) {
  if (auto dir = env(kSpoolDirEnv); dir && !dir->empty()) return *dir;
  return system_temp_dir();
}

SpoolTempFile SpoolTempFile::create(const core::EnvLookup& env) {
  return create_in(general_spool_dir(env));
}

SpoolTempFile SpoolTempFile::create_in(const std::filesystem::path& dir) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
  if (ec) throw_io(ec.value(), "current directory");
  return SpoolTempFile(UniqueFd(open_anonymous(absolute)));
}

// A write may accept only part of the bytes, so the loop goes on from where it stopped. The buffer
// is emptied on failure as well, so a later call does not write the same bytes a second time.
void SpoolTempFile::drain_writes() {
  const char* p = write_buffer_.data();
  size_t left = write_buffer_.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first, since the calls that follow may change it.
      const int code = errno;
      write_buffer_.clear();
      throw_io(code, "spool write");
    }
    if (n == 0) {
      write_buffer_.clear();
      throw_short_write();
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  write_buffer_.clear();
}

// Needed before a write, which would otherwise land after the bytes read ahead. With 65536 bytes
// buffered and 100 consumed, the position moves back by 65436.
void SpoolTempFile::drop_read_buffer() {
  // Unread buffered bytes were read ahead: step the file position back over them.
  const size_t unread = read_buffer_.size() - read_pos_;
  read_buffer_.clear();
  read_pos_ = 0;
  if (unread > 0 && ::lseek(fd_.get(), -static_cast<off_t>(unread), SEEK_CUR) < 0) {
    throw_io(errno, "spool seek");
  }
}

void SpoolTempFile::write_all(std::string_view bytes) {
  if (!read_buffer_.empty()) drop_read_buffer();
  // With 60000 bytes buffered and 10000 arriving, the sum of 70000 exceeds 65536, so the 60000 go
  // out first and the 10000 start a new buffer.
  if (write_buffer_.size() + bytes.size() > kWriteBufferBytes) drain_writes();
  // A block of at least a full buffer is written at once; earlier bytes were drained by the line
  // above, because the sum was over the limit or the buffer was empty.
  if (bytes.size() >= kWriteBufferBytes) {
    write_buffer_.assign(bytes);
    drain_writes();
    return;
  }
  write_buffer_.append(bytes);
}

// Buffered bytes go out first, so they cannot later overwrite what is written here.
void SpoolTempFile::write_at(uint64_t offset, std::string_view bytes) {
  drain_writes();
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_io(errno, "spool write");
    }
    if (n == 0) throw_short_write();
    done += static_cast<size_t>(n);
  }
}

std::string SpoolTempFile::read_at(uint64_t offset, size_t n) {
  drain_writes();
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    const ssize_t got =
        ::pread(fd_.get(), out.data() + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_io(errno, "spool read");
    }
    // pread returns 0 only at the end of the file, so the requested range reaches past it.
    if (got == 0) throw StorageError::io(core::IoError::other("unexpected end of spool file"));
    done += static_cast<size_t>(got);
  }
  return out;
}

// Keeps refilling until n bytes are copied or the file ends, so a result below n means end of file
// and not merely a short read.
size_t SpoolTempFile::read_some(char* out, size_t n) {
  drain_writes();
  size_t done = 0;
  while (done < n) {
    if (read_pos_ == read_buffer_.size()) {
      read_buffer_.resize(kReadBufferBytes);
      read_pos_ = 0;
      ssize_t got;
      do {
        got = ::read(fd_.get(), read_buffer_.data(), kReadBufferBytes);
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        const int code = errno;
        read_buffer_.clear();
        throw_io(code, "spool read");
      }
      // Shrinks the buffer to what arrived, because its size marks the end of the valid bytes. At
      // the end of the file it becomes empty, and a later call asks the file again.
      read_buffer_.resize(static_cast<size_t>(got));
      if (got == 0) break;
    }
    const size_t take = std::min(n - done, read_buffer_.size() - read_pos_);
    std::memcpy(out + done, read_buffer_.data() + read_pos_, take);
    read_pos_ += take;
    done += take;
  }
  return done;
}

void SpoolTempFile::read_exact(char* out, size_t n) {
  if (read_some(out, n) != n) {
    throw StorageError::io(core::IoError::other("unexpected end of spool file"));
  }
}

// The read buffer is simply discarded: the new position is absolute, so there is no need to step
// back over unread bytes.
void SpoolTempFile::seek(uint64_t offset) {
  drain_writes();
  read_buffer_.clear();
  read_pos_ = 0;
  if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) throw_io(errno, "spool seek");
}

void SpoolTempFile::truncate(uint64_t length) {
  // Seeking first also drains the write buffer, so no pending bytes can land in the file after the
  // cut.
  seek(length);
  while (::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) throw_io(errno, "spool truncate");
  }
}

void SpoolTempFile::sync() {
  // No fsync: the file is unnamed and goes when it is closed, so stable storage would cost disk
  // writes and keep nothing; readers and uploads see the bytes through the page cache.
  drain_writes();
}

uint64_t SpoolTempFile::file_length() {
  drain_writes();
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) throw_io(errno, "spool length");
  return static_cast<uint64_t>(st.st_size);
}

// With the descriptor at 65536 after one full read and 100 bytes consumed, the result is 65536 -
// 65436 = 100.
uint64_t SpoolTempFile::position() {
  drain_writes();
  const off_t at = ::lseek(fd_.get(), 0, SEEK_CUR);
  if (at < 0) throw_io(errno, "spool position");
  // Bytes read ahead into the buffer are not yet consumed.
  return static_cast<uint64_t>(at) - (read_buffer_.size() - read_pos_);
}

// Pending writes must reach the file before the descriptor is given away, since the buffer does
// not go with it.
SpoolFile SpoolTempFile::into_spool_file() && {
  drain_writes();
  return SpoolFile(std::move(fd_));
}

uint64_t copy_spool_to_writer(SpoolTempFile& source, SpoolTempFile& dest) {
  std::string chunk(8192, '\0');
  uint64_t copied = 0;
  for (;;) {
    const size_t n = source.read_some(chunk.data(), chunk.size());
    if (n == 0) return copied;
    dest.write_all({chunk.data(), n});
    copied += n;
  }
}

// For a length of 100000, a scratch of that size is copied as 65536 and 34464 bytes. With one byte
// more, the second chunk would reach 100001, so the result is false and `out` keeps the first
// 65536 bytes.
bool copy_scratch_bytes(SpoolTempFile& scratch, SpoolTempFile& out, uint64_t length) {
  scratch.rewind();
  std::string chunk(1 << 16, '\0');
  uint64_t copied = 0;
  for (;;) {
    const size_t n = scratch.read_some(chunk.data(), chunk.size());
    if (n == 0) break;
    copied += n;
    if (copied > length) return false;
    out.write_all({chunk.data(), n});
  }
  return copied == length;
}

}  // namespace zelkra::storage
