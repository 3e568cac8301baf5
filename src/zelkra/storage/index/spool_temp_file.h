// SpoolTempFile: an anonymous temporary file of an index build, removed by the operating
// system when it is closed. Created in ZELKRA_SPOOL_DIR when that is set and not empty, else in
// the system temporary directory; a missing directory is not created. Writes are buffered and
// reads are buffered; every positioning call, length query and flush drains the write buffer
// first. Every failure is StorageError::Io.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/object_store/unique_fd.h"
#include "zelkra/storage/object_store/upload/spooled_object.h"

namespace zelkra::storage {

inline constexpr const char* kSpoolDirEnv = "ZELKRA_SPOOL_DIR";

class SpoolTempFile {
 public:
  static SpoolTempFile create(const core::EnvLookup& env = core::process_env());

  SpoolTempFile(SpoolTempFile&&) noexcept = default;
  SpoolTempFile& operator=(SpoolTempFile&&) noexcept = default;

  // Appends at the current position (retrying on interruption).
  void write_all(std::string_view bytes);
  // Writes at `offset` without moving the current position.
  void write_at(uint64_t offset, std::string_view bytes);
  // Reads exactly `n` bytes at `offset` without moving the current position.
  std::string read_at(uint64_t offset, size_t n);
  // Reads exactly n bytes at the current position; a short read is an I/O error.
  void read_exact(char* out, size_t n);
  // Reads up to n bytes; returns how many were there before the end of the file.
  size_t read_some(char* out, size_t n);
  void seek(uint64_t offset);
  void rewind() { seek(0); }
  // Writes the buffered bytes to the file (no fsync: nothing outlives the file).
  void sync();
  // The length the file system reports.
  uint64_t file_length();

  int fd() const noexcept { return fd_.get(); }
  // Hands the file to an upload body; the caller rewinds it first.
  SpoolFile into_spool_file() &&;

 private:
  explicit SpoolTempFile(UniqueFd fd) : fd_(std::move(fd)) {}
  void drain_writes();
  void drop_read_buffer();

  UniqueFd fd_;
  std::string write_buffer_;
  std::string read_buffer_;
  size_t read_pos_ = 0;
};

// Rewinds `scratch` and appends its bytes to `out`, stopping before the chunk that would carry
// the copy past `length`. Returns whether `scratch` held exactly `length` bytes.
bool copy_scratch_bytes(SpoolTempFile& scratch, SpoolTempFile& out, uint64_t length);

}  // namespace zelkra::storage
