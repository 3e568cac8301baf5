/*
 * Sends flush outputs to the object store, choosing the route by the form and the total size of
 * the body. In-memory chunks become string views, which a cutter turns into parts without copying
 * where a part lies inside one chunk. The calling thread alone cuts the parts, starts them and
 * collects their outcomes; the tasks only call put_part. The upload is completed or aborted after
 * the task group has drained, so no part is still running by then.
 */
#include "zelkra/storage/flush/flush_upload.h"

#include <exception>
#include <optional>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/object_store/store_call.h"
#include "zelkra/storage/object_store/upload/bounded_task_group.h"
#include "zelkra/storage/object_store/upload/multipart_upload_guard.h"

namespace zelkra::storage::flush {

namespace {

using core::StorageError;

// One part: a view into a single chunk when it lies inside one, else the bytes gathered from
// the chunks it spans.
struct PartBytes {
  std::string_view view;
  std::string gathered;
};

// Cuts the concatenation of `chunks` into consecutive parts of `part_size` bytes.
class PartCutter {
 public:
  PartCutter(std::span<const std::string_view> chunks, uint64_t part_size)
      : chunks_(chunks), part_size_(part_size) {}

  std::optional<PartBytes> next() {
    skip_exhausted();
    if (chunk_ == chunks_.size()) return std::nullopt;
    const std::string_view first = chunks_[chunk_].substr(offset_);
    PartBytes part;
    // A view is enough when this chunk can fill the part or is the last one. With chunks of 1000,
    // 7000000, 3 and 5581909 bytes, the first two parts are gathered across chunks, and the last
    // 2097152 bytes are a view.
    if (first.size() >= part_size_ || chunk_ + 1 == chunks_.size()) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(first.size(), part_size_));
      part.view = first.substr(0, n);
      offset_ += n;
      return part;
    }
    while (part.gathered.size() < part_size_) {
      skip_exhausted();
      if (chunk_ == chunks_.size()) break;
      const std::string_view rest = chunks_[chunk_].substr(offset_);
      const size_t n =
          static_cast<size_t>(std::min<uint64_t>(rest.size(), part_size_ - part.gathered.size()));
      part.gathered.append(rest.substr(0, n));
      offset_ += n;
    }
    part.view = part.gathered;
    return part;
  }

 private:
  // Also steps over empty chunks, so afterwards either no chunk is left or at least one byte is,
  // and next() gives no empty part.
  void skip_exhausted() {
    while (chunk_ < chunks_.size() && offset_ == chunks_[chunk_].size()) {
      ++chunk_;
      offset_ = 0;
    }
  }

  std::span<const std::string_view> chunks_;
  uint64_t part_size_;
  size_t chunk_ = 0;
  size_t offset_ = 0;
};

std::exception_ptr as_storage_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const ObjectStoreError& e) {
    return std::make_exception_ptr(StorageError::object_store(e));
  } catch (...) {
    return error;
  }
}

}  // namespace

void upload_spooled_objects(const StoreHandle& store, const ObjectPath& path, OutputBody body) {
  if (InMemoryChunks* chunks = std::get_if<InMemoryChunks>(&body)) {
    std::vector<std::string_view> views(chunks->begin(), chunks->end());
    upload_multipart(store, path, views);
    return;
  }
  std::move(std::get<SpooledObject>(body)).upload(store.store, path);
}

void upload_multipart(const StoreHandle& store, const ObjectPath& path,
                      std::span<const std::string_view> chunks) {
  uint64_t total = 0;
  for (std::string_view chunk : chunks) total += chunk.size();
  // An empty list has a total of 0 and so still puts an empty object.
  if (total < kMultipartPartBytes) {
    std::string body;
    body.reserve(static_cast<size_t>(total));
    for (std::string_view chunk : chunks) body.append(chunk);
    store_call([&] { store.store->put(path, body, PutOptions{PutMode::create()}); });
    return;
  }
  MultipartUploadGuard guard(store_call([&] { return store.store->begin_multipart(path); }), path);
  MultipartUpload& upload = guard.upload();
  std::exception_ptr first_error;
  {
    // Every part is started, also after one failed; the first failure to complete is kept.
    BoundedTaskGroup group(kPartUploadsInFlight);
    // Runs only on the calling thread, so first_error needs no lock.
    const auto keep = [&](const BoundedTaskGroup::Outcome& outcome) {
      if (outcome.error && !first_error) first_error = as_storage_error(outcome.error);
    };
    PartCutter cutter(chunks, kMultipartPartBytes);
    for (uint32_t index = 0;; ++index) {
      std::optional<PartBytes> part = cutter.next();
      if (!part) break;
      if (group.full()) keep(group.wait_one());
      group.start(index, [&upload, index, part = std::move(*part)] {
        // Moving the part can move the characters of a short `gathered`, which leaves `view` on
        // their old place. So a gathered part is read from its string, and only a part inside one
        // chunk from its view.
        upload.put_part(index, part.gathered.empty() ? part.view : part.gathered);
      });
    }
    while (group.running() > 0) keep(group.wait_one());
  }
  if (first_error) {
    guard.abort();
    std::rethrow_exception(first_error);
  }
  try {
    // The store's own error type is caught here, so that the abort comes before the conversion to
    // StorageError.
    guard.complete();
  } catch (const ObjectStoreError& e) {
    guard.abort();
    throw StorageError::object_store(e);
  }
}

}  // namespace zelkra::storage::flush
