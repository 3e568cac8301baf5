// RangeSourceInputFile: the Parquet reader's input over a RangeSource, as an Arrow
// RandomAccessFile. Reads go through the source (and so through the range cache); a batch of
// ranges (ReadManyAsync, used by Parquet's pre-buffering) is one read_ranges call.
//
// A StorageError from the source becomes an IOError Status whose detail holds the error
// (StorageErrorDetail), so code above the Parquet reader can recover it unchanged with
// storage_error_from_status.
#pragma once

#include <arrow/io/interfaces.h>
#include <arrow/status.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/cache/range_source.h"

namespace zelkra::storage {

class StorageErrorDetail : public arrow::StatusDetail {
 public:
  static constexpr const char* kTypeId = "zelkra::StorageError";
  explicit StorageErrorDetail(core::StorageError error) : error_(std::move(error)) {}
  const char* type_id() const override { return kTypeId; }
  std::string ToString() const override { return error_.what(); }
  const core::StorageError& error() const noexcept { return error_; }

 private:
  core::StorageError error_;
};

// The IOError status carrying `error`.
arrow::Status storage_error_status(const core::StorageError& error);
// The StorageError inside a status made by storage_error_status, if any.
std::optional<core::StorageError> storage_error_from_status(const arrow::Status& status);

class RangeSourceInputFile : public arrow::io::RandomAccessFile {
 public:
  RangeSourceInputFile(std::shared_ptr<RangeSource> source, uint64_t size);

  arrow::Status Close() override;
  bool closed() const override;
  arrow::Result<int64_t> Tell() const override;
  arrow::Status Seek(int64_t position) override;
  arrow::Result<int64_t> GetSize() override;
  arrow::Result<int64_t> Read(int64_t nbytes, void* out) override;
  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(int64_t nbytes) override;
  arrow::Result<int64_t> ReadAt(int64_t position, int64_t nbytes, void* out) override;
  arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(int64_t position, int64_t nbytes) override;
  arrow::Result<int64_t> ReadAt(int64_t position, int64_t nbytes, bool allow_short_read,
                                void* out) override;
  arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(int64_t position, int64_t nbytes,
                                                       bool allow_short_read) override;
  std::vector<arrow::Future<std::shared_ptr<arrow::Buffer>>> ReadManyAsync(
      const arrow::io::IOContext& context,
      const std::vector<arrow::io::ReadRange>& ranges) override;
  bool supports_zero_copy() const override { return true; }

 private:
  // The range [position, position + nbytes) clamped to the object; an error for a negative or
  // out-of-range request, and for a short one unless allowed.
  arrow::Result<ByteRange> clamp(int64_t position, int64_t nbytes, bool allow_short_read) const;
  arrow::Result<std::shared_ptr<arrow::Buffer>> read(const ByteRange& range);

  std::shared_ptr<RangeSource> source_;
  uint64_t size_;
  mutable std::mutex mutex_;  // position and closed flag
  int64_t position_ = 0;
  bool closed_ = false;
};

}  // namespace zelkra::storage
