// EdgeSpool: an append-only unnamed temporary file and the count of bytes written to it, the
// scratch store of the edge table writer. The file is made on the first write that leaves the
// 64 KiB write buffer, in ZELKRA_SPOOL_DIR when that is set and not empty, else in the system
// temporary directory (read again for every spool); the system removes it when it is closed.
// A spool whose bytes all still sit in its buffer has no file yet.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/object_store/unique_fd.h"

namespace zelkra::storage::sst::edges {

// The XXH3-64 (seed 0) of each `page_size` bytes of a spool from its start (the last page may be
// shorter; none for an empty spool) and of its whole content.
struct SpoolChecksums {
  std::vector<uint64_t> pages;
  uint64_t whole = 0;
};

class EdgeSpool {
 public:
  EdgeSpool() = default;
  EdgeSpool(EdgeSpool&&) noexcept = default;
  EdgeSpool& operator=(EdgeSpool&&) noexcept = default;

  // Appends; the byte count must stay below 2^64 (StorageError::Io "edge spool length exceeds
  // u64"). Failures of the file are StorageError::Io.
  void write_all(std::string_view bytes);
  void write_u64(uint64_t value);
  uint64_t length() const { return length_; }
  bool has_file() const { return fd_.valid(); }
  // Whether the whole content is in the buffer (no byte in the file since it was made or
  // reset).
  bool all_buffered() const { return file_bytes_ == 0; }
  std::string_view buffered() const { return buffer_; }

  // Empties the spool: truncated to zero length and rewound (no system call when the file has
  // no byte).
  void reset();
  // Writes the buffer out and positions the file at its start for reading (the spool must
  // not be written again). A spool without any byte yields a file of none.
  void rewind();
  // Reads exactly `n` bytes at the read position after rewind(); a short file is
  // StorageError::Io.
  void read_exact(char* out, size_t n);
  // Appends the rest of `from` (rewound) through a buffer of up to 1 MiB.
  void copy_from(EdgeSpool& from, uint64_t bytes);
  // Hands the spool over for reading: makes sure it has a file, writes the buffer out, checks the
  // file's length against the byte count ("edge spool length {} disagrees with file length {}") and
  // returns it positioned at its start.
  UniqueFd seal();

  // Checksums the spool's bytes in pages of `page_size` as they go to its file, so that a
  // section's checksums need no reading back. Only before the first byte; reset() starts over.
  void checksum_pages(uint32_t page_size);
  bool checksums_pages() const { return tally_ != nullptr; }
  // The checksums of every byte written, after seal().
  SpoolChecksums page_checksums() const;

 private:
  struct PageTally {
    explicit PageTally(uint32_t size) : page_size(size) {}
    void add(std::string_view bytes);

    uint32_t page_size;
    uint64_t page_fill = 0;
    core::Xxh3Stream page;
    core::Xxh3Stream whole;
    std::vector<uint64_t> pages;
  };

  void ensure_file();
  void flush_buffer();
  void write_file(std::string_view bytes);

  UniqueFd fd_;
  std::string buffer_;
  uint64_t length_ = 0;
  uint64_t file_bytes_ = 0;           // written to the file since it was made or reset
  std::unique_ptr<PageTally> tally_;  // fed what goes to the file
};

// Reads a sealed part file from its current position.
void read_fd_exact(int fd, char* out, size_t n);

}  // namespace zelkra::storage::sst::edges
