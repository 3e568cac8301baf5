// The spool files of a vector v5 build: uniquely named files in the build's spool directory,
// "zelkvg05-spool-" followed by six random alphanumerics, created exclusively and removed when
// their owner is dropped, on every path. A spool is written front to back, then rewound and read
// front to back; writes and reads are buffered. Every failure is StorageError::Io.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zelkra::storage::vector_v5 {

class SpoolFile {
 public:
  // A new empty file in `dir` (made absolute against the working directory first). A name that
  // exists is redrawn, at most 65536 names in all; then "too many temporary files exist".
  static SpoolFile create_in(const std::filesystem::path& dir);

  SpoolFile(SpoolFile&& other) noexcept;
  SpoolFile& operator=(SpoolFile&& other) noexcept;
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;
  // Closes the file and removes its path; a failed removal is ignored.
  ~SpoolFile();

  // Appends at the current position, retrying interrupted writes.
  void write_all(std::string_view bytes);
  // Reads up to n bytes; fewer only at the end of the file.
  size_t read_some(char* out, size_t n);
  // Writes out the buffered bytes at once, so a write failure surfaces here.
  void flush() { drain_writes(); }
  // Writes out the buffered bytes and moves to offset 0 for reading.
  void rewind();
  // Writes out the buffered bytes and truncates the file to `length` (tests damage spools).
  void truncate(uint64_t length);
  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  SpoolFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  void drain_writes();
  void close_and_remove() noexcept;

  int fd_ = -1;
  std::filesystem::path path_;
  std::string write_buffer_;
  std::string read_buffer_;
  size_t read_pos_ = 0;
};

// A new spool file in `dir` (SpoolFile::create_in).
inline SpoolFile create_vector_v5_spool_file(const std::filesystem::path& dir) {
  return SpoolFile::create_in(dir);
}

}  // namespace zelkra::storage::vector_v5
