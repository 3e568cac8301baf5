// SpoolTempFile: an anonymous temporary file of an index build, removed by the operating
// system when it is closed, so a spool directory holds nothing of a build after it succeeds or
// fails. Created in ZELKRA_SPOOL_DIR when that is set and not empty, else in the system
// temporary directory (`create`), or in a directory the caller resolved (`create_in`, for the
// index builds' spool directory of index_build_settings.h); a missing directory is an error
// and is never created. Writes are buffered and
// reads are buffered; every positioning call, length query and flush drains the write buffer
// first. Every failure is StorageError::Io.
#pragma once

#include <cstdint>
#include <filesystem>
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
  // A spool file in `dir`; a relative directory is taken against the working directory.
  static SpoolTempFile create_in(const std::filesystem::path& dir);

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
  // Cuts the file to `length` bytes and moves the position there.
  void truncate(uint64_t length);
  // Writes the buffered bytes to the file (no fsync: nothing outlives the file).
  void sync();
  // The length the file system reports.
  uint64_t file_length();
  // The position the next read or write uses.
  uint64_t position();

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

// The general spool directory: ZELKRA_SPOOL_DIR when set and not empty, else the system
// temporary directory.
std::filesystem::path general_spool_dir(const core::EnvLookup& env = core::process_env());
std::filesystem::path system_temp_dir();

// One anonymous spool file in the general spool directory (the same as SpoolTempFile::create).
inline SpoolTempFile resolve_spool_dir(const core::EnvLookup& env = core::process_env()) {
  return SpoolTempFile::create(env);
}

// Appends everything from `source`'s current position to its end at `dest`'s current position
// and returns the byte count. The caller positions both files first.
uint64_t copy_spool_to_writer(SpoolTempFile& source, SpoolTempFile& dest);

// Rewinds `scratch` and appends its bytes to `out`, stopping before the chunk that would carry
// the copy past `length`. Returns whether `scratch` held exactly `length` bytes.
bool copy_scratch_bytes(SpoolTempFile& scratch, SpoolTempFile& out, uint64_t length);

}  // namespace zelkra::storage
