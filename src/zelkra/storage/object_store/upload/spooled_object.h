// SpooledObject: the body of a large immutable object (a table, a side-car, an index segment)
// held partly in memory chunks and partly in spool files, with the length its producer
// declared. upload() first offers the spool files to the store as they are
// (ObjectStore::create_from_spool: the local-file store links or joins them); a store that does
// not take them gets one PUT when the body is smaller than one part, else a multipart upload
// within the S3 limits, the body checked against the declared length while reading. Either way
// a HEAD confirms the stored object at the end.
//
// S3 limits, applied to every store:
//   largest object 5 TiB, largest part 5 GiB, at most 10000 parts,
//   part size max(ceil(len / 10000), 5 MiB), at most 8 parts in flight.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/storage/object_store/object_store.h"
#include "zelkra/storage/object_store/unique_fd.h"

namespace zelkra::storage {

inline constexpr uint64_t kSpooledMaxObjectBytes = 5497558138880;  // 5 TiB
inline constexpr uint64_t kSpooledMaxPartBytes = 5368709120;       // 5 GiB
inline constexpr uint64_t kSpooledMaxParts = 10000;
inline constexpr uint64_t kSpooledMinPartBytes = 5242880;  // 5 MiB
inline constexpr size_t kSpooledPartsInFlight = 8;

// An open spool file; a temporary one (with a path) is removed when released.
class SpoolFile {
 public:
  SpoolFile(UniqueFd fd, std::optional<std::filesystem::path> temp_path = std::nullopt);
  SpoolFile(SpoolFile&&) noexcept = default;
  SpoolFile& operator=(SpoolFile&&) noexcept = default;
  ~SpoolFile();
  int fd() const noexcept { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::optional<std::filesystem::path> temp_path_;
};

// Part size and count of an upload of `len` bytes; throws StorageError::Invariant when the
// object cannot be uploaded within the limits.
struct SpooledUploadPlan {
  uint64_t part_size = 0;
  uint64_t part_count = 0;  // ceil(len / part_size)
  size_t concurrency = kSpooledPartsInFlight;
};
SpooledUploadPlan plan_spooled_upload(uint64_t len);

class SpooledObjectReader;

struct SpooledObject {
  std::vector<std::string> chunks;  // the in-memory prefix of the body
  std::vector<SpoolFile> files;     // the rest, each from offset 0 to its end
  uint64_t len = 0;                 // the declared length

  // Uploads the body to `path`; throws StorageError. Consumes the object: its spool files are
  // closed (and temporary ones removed) before it returns, whatever the outcome.
  void upload(const std::shared_ptr<ObjectStore>& store, const ObjectPath& path) &&;

  // Rewinds every spool file; throws StorageError::Io.
  SpooledObjectReader into_part_reader() &&;

  // HEAD check: the object at `path` has that location and `len` bytes; throws StorageError.
  static void verify_uploaded(ObjectStore& store, const ObjectPath& path, uint64_t len);
};

class SpooledObjectReader {
 public:
  // The next part: min(max, len - produced) bytes, or nullopt once the whole body was handed
  // out. Throws StorageError (Invariant for a body of the wrong length, Io for a file).
  std::optional<std::string> next_part(uint64_t max);
  // Succeeds when nothing follows the declared length.
  void ensure_exhausted();

  uint64_t produced() const noexcept { return produced_; }
  bool exhausted() const noexcept { return exhausted_; }

 private:
  friend struct SpooledObject;
  SpooledObjectReader(std::vector<std::string> chunks, std::vector<SpoolFile> files, uint64_t len);
  // Fills `out` from the chunks, then the files; returns the bytes written.
  size_t fill(char* out, size_t n);
  [[noreturn]] void length_mismatch(uint64_t observed, const char* detail) const;

  std::string current_;  // the chunk being read
  size_t current_offset_ = 0;
  std::deque<std::string> chunks_;
  std::deque<SpoolFile> files_;
  uint64_t len_;
  uint64_t produced_ = 0;
  bool exhausted_ = false;
};

}  // namespace zelkra::storage
