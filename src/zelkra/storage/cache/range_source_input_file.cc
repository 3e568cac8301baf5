/*
 * Gives Arrow's positional, sequential and batched reads over a RangeSource. Positional reads
 * first pass through clamp, which checks the closed flag and the bounds, and then through read,
 * which turns a thrown StorageError into a Status. Sequential reads are built on the positional
 * ones and move position_ afterwards. The mutex guards only the position and the closed flag and
 * is not held while the source is read, so a slow fetch does not block other calls. ReadManyAsync
 * does its work before it returns, so its futures are already finished.
 */
#include "zelkra/storage/cache/range_source_input_file.h"

#include <arrow/buffer.h>
#include <arrow/util/future.h>
#include <fmt/format.h>

#include <cstring>

namespace zelkra::storage {

arrow::Status storage_error_status(const core::StorageError& error) {
  return arrow::Status(arrow::StatusCode::IOError, error.what(),
                       std::make_shared<StorageErrorDetail>(error));
}

std::optional<core::StorageError> storage_error_from_status(const arrow::Status& status) {
  const auto& detail = status.detail();
  // The type id is compared by content, not by address, and a match is what makes the downcast
  // below valid. A status without a detail, such as OK, gives nullopt.
  if (!detail || std::strcmp(detail->type_id(), StorageErrorDetail::kTypeId) != 0)
    return std::nullopt;
  return static_cast<const StorageErrorDetail&>(*detail).error();
}

RangeSourceInputFile::RangeSourceInputFile(std::shared_ptr<RangeSource> source, uint64_t size)
    : source_(std::move(source)), size_(size) {}

arrow::Status RangeSourceInputFile::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  return arrow::Status::OK();
}

bool RangeSourceInputFile::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

arrow::Result<int64_t> RangeSourceInputFile::Tell() const {
  std::lock_guard lock(mutex_);
  return position_;
}

arrow::Status RangeSourceInputFile::Seek(int64_t position) {
  // The end itself is a valid position: with 100 bytes, seeking to 100 succeeds and a following
  // read gets an empty range, while 101 is refused.
  if (position < 0 || static_cast<uint64_t>(position) > size_)
    return arrow::Status::IOError(
        fmt::format("seek to {} outside object of {} bytes", position, size_));
  std::lock_guard lock(mutex_);
  position_ = position;
  return arrow::Status::OK();
}

arrow::Result<int64_t> RangeSourceInputFile::GetSize() { return static_cast<int64_t>(size_); }

arrow::Result<ByteRange> RangeSourceInputFile::clamp(int64_t position, int64_t nbytes,
                                                     bool allow_short_read) const {
  // closed() takes and releases the lock, so the flag is tested once per request and a Close that
  // comes later does not stop a read already past this point.
  if (closed()) return arrow::Status::Invalid("operation on a closed file");
  if (position < 0 || nbytes < 0)
    return arrow::Status::Invalid(fmt::format("invalid read of {} bytes at {}", nbytes, position));
  const uint64_t start = static_cast<uint64_t>(position);
  if (start > size_)
    return arrow::Status::IOError(
        fmt::format("read at {} beyond object of {} bytes", start, size_));
  // The length is cut against the bytes left, so position + nbytes is never computed and cannot
  // overflow. The check above keeps size_ - start from wrapping. With size 100, position 90 and
  // nbytes 20, min(20, 10) gives end 100.
  const uint64_t end = start + std::min(static_cast<uint64_t>(nbytes), size_ - start);
  // In that example 10 bytes remain of the 20 requested, which is an error only when the caller
  // does not allow a short read.
  if (!allow_short_read && end - start != static_cast<uint64_t>(nbytes))
    return arrow::Status::IOError(
        fmt::format("read of {} bytes at {} beyond object of {} bytes", nbytes, start, size_));
  return ByteRange{start, end};
}

arrow::Result<std::shared_ptr<arrow::Buffer>> RangeSourceInputFile::read(const ByteRange& range) {
  try {
    // Only StorageError is translated; another exception type would pass through to the caller.
    return source_->read_range(range.start, range.end);
  } catch (const core::StorageError& e) {
    return storage_error_status(e);
  }
}

arrow::Result<std::shared_ptr<arrow::Buffer>> RangeSourceInputFile::ReadAt(int64_t position,
                                                                           int64_t nbytes,
                                                                           bool allow_short_read) {
  ARROW_ASSIGN_OR_RAISE(const ByteRange range, clamp(position, nbytes, allow_short_read));
  return read(range);
}

arrow::Result<std::shared_ptr<arrow::Buffer>> RangeSourceInputFile::ReadAt(int64_t position,
                                                                           int64_t nbytes) {
  return ReadAt(position, nbytes, /*allow_short_read=*/true);
}

arrow::Result<int64_t> RangeSourceInputFile::ReadAt(int64_t position, int64_t nbytes,
                                                    bool allow_short_read, void* out) {
  ARROW_ASSIGN_OR_RAISE(auto buffer, ReadAt(position, nbytes, allow_short_read));
  // memcpy must not be given a null pointer even for zero bytes, so an empty buffer skips the
  // copy. The caller's memory must have room for nbytes.
  if (buffer->size() > 0) std::memcpy(out, buffer->data(), static_cast<size_t>(buffer->size()));
  return buffer->size();
}

arrow::Result<int64_t> RangeSourceInputFile::ReadAt(int64_t position, int64_t nbytes, void* out) {
  return ReadAt(position, nbytes, /*allow_short_read=*/true, out);
}

arrow::Result<std::shared_ptr<arrow::Buffer>> RangeSourceInputFile::Read(int64_t nbytes) {
  // Tell has no failing path here, so its result is dereferenced unchecked.
  const int64_t position = *Tell();
  ARROW_ASSIGN_OR_RAISE(auto buffer, ReadAt(position, nbytes));
  std::lock_guard lock(mutex_);
  // The position advances by the bytes really read, and only after success: reading 20 bytes at 90
  // of 100 leaves it at 100, and a failed read leaves it unchanged.
  position_ = position + buffer->size();
  return buffer;
}

arrow::Result<int64_t> RangeSourceInputFile::Read(int64_t nbytes, void* out) {
  ARROW_ASSIGN_OR_RAISE(auto buffer, Read(nbytes));
  if (buffer->size() > 0) std::memcpy(out, buffer->data(), static_cast<size_t>(buffer->size()));
  return buffer->size();
}

std::vector<arrow::Future<std::shared_ptr<arrow::Buffer>>> RangeSourceInputFile::ReadManyAsync(
    const arrow::io::IOContext&, const std::vector<arrow::io::ReadRange>& ranges) {
  using BufferFuture = arrow::Future<std::shared_ptr<arrow::Buffer>>;
  std::vector<BufferFuture> futures;
  std::vector<ByteRange> clamped;
  arrow::Status failure;
  for (const auto& r : ranges) {
    auto range = clamp(r.offset, r.length, /*allow_short_read=*/true);
    if (!range.ok()) {
      failure = range.status();
      // One bad range fails the whole batch before the source is asked for anything.
      break;
    }
    clamped.push_back(*range);
  }
  if (failure.ok()) {
    try {
      // The source returns one buffer per range in request order, so future i belongs to
      // ranges[i].
      for (Bytes& bytes : source_->read_ranges(clamped))
        futures.push_back(BufferFuture::MakeFinished(std::move(bytes)));
      return futures;
    } catch (const core::StorageError& e) {
      failure = storage_error_status(e);
    }
  }
  // Each range still gets a future, all with the same failure, so a caller waiting on any one of
  // them sees the error.
  futures.assign(ranges.size(), BufferFuture::MakeFinished(failure));
  return futures;
}

}  // namespace zelkra::storage
