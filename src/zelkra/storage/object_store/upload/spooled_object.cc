/*
 * Sends a body made of memory chunks and spool files to a store and checks its length while
 * reading it and again at the store. The part size is planned first, then the store may take the
 * spool files as they are. If it declines, chunks and files move into a reader that hands out
 * parts in body order, for a single PUT or for a multipart upload held by an abort guard. The
 * calling thread does the reading and the task group's threads do the sending, so the reader needs
 * no lock. Store failures surface as StorageError.
 */
#include "zelkra/storage/object_store/upload/spooled_object.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "zelkra/core/errors/io_error.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/object_store/upload/bounded_task_group.h"
#include "zelkra/storage/object_store/upload/multipart_upload_guard.h"

namespace zelkra::storage {

using core::StorageError;

namespace {

// A store failure becomes StorageError::ObjectStore; anything else passes unchanged.
std::exception_ptr as_storage_error(std::exception_ptr error) {
  try {
    // Rethrown because an exception_ptr does not show the type it holds.
    std::rethrow_exception(error);
  } catch (const ObjectStoreError& e) {
    return std::make_exception_ptr(StorageError::object_store(e));
  } catch (...) {
    return error;
  }
}

[[noreturn]] void throw_io(int code) { throw StorageError::io(core::IoError::from_errno(code)); }

}  // namespace

SpoolFile::SpoolFile(UniqueFd fd, std::optional<std::filesystem::path> temp_path)
    : fd_(std::move(fd)), temp_path_(std::move(temp_path)) {}

SpoolFile::~SpoolFile() {
  // Runs before fd_ is closed, as members are destroyed after this body; on POSIX an open file can
  // lose its name.
  if (temp_path_) ::unlink(temp_path_->c_str());
}

SpooledUploadPlan plan_spooled_upload(uint64_t len) {
  const auto too_long = [&] {
    return StorageError::invariant(
        fmt::format("spooled object length {} exceeds the S3 object "
                    "limit {}",
                    len, kSpooledMaxObjectBytes));
  };
  // Comes before the arithmetic so that the rounding sum below cannot wrap for a length near
  // UINT64_MAX.
  if (len > kSpooledMaxObjectBytes) throw too_long();
  SpooledUploadPlan plan;
  // Rounds up so that 10000 parts suffice: 5 TiB / 10000 is 549755813.888, which gives parts of
  // 549755814 bytes. Up to 10000 * 5 MiB the minimum wins.
  plan.part_size = std::max((len + kSpooledMaxParts - 1) / kSpooledMaxParts, kSpooledMinPartBytes);
  if (plan.part_size == 0 || plan.concurrency == 0) {
    throw StorageError::invariant("spooled multipart part size and concurrency must be non-zero");
  }
  if (len > kSpooledMaxObjectBytes) throw too_long();
  if (plan.part_size > kSpooledMaxPartBytes) {
    throw StorageError::invariant(
        fmt::format("spooled multipart part size {} exceeds the S3 limit {}", plan.part_size,
                    kSpooledMaxPartBytes));
  }
  plan.part_count = (len + plan.part_size - 1) / plan.part_size;
  if (plan.part_count > kSpooledMaxParts) {
    throw StorageError::invariant(
        fmt::format("spooled object would require {} multipart parts, above the S3 limit {}",
                    plan.part_count, kSpooledMaxParts));
  }
  return plan;
}

void SpooledObject::upload(const std::shared_ptr<ObjectStore>& store, const ObjectPath& path) && {
  SpooledObject self = std::move(*this);  // released at return, whatever the outcome
  const SpooledUploadPlan plan = plan_spooled_upload(self.len);
  const uint64_t len = self.len;
  {
    // A store that takes the spool files as they are saves reading and writing the body again.
    std::vector<int> fds;
    fds.reserve(self.files.size());
    // The descriptors are borrowed: self.files stays the owner, so a store that declines leaves
    // the files for the reader below.
    for (const SpoolFile& file : self.files) fds.push_back(file.fd());
    std::optional<PutResult> placed;
    try {
      placed = store->create_from_spool(path, self.chunks, fds, len);
    } catch (const ObjectStoreError& e) {
      throw StorageError::object_store(e);
    }
    if (placed) {
      verify_uploaded(*store, path, len);
      return;
    }
  }
  // Moves the chunks and files out of self, hence the copy of len above. The reader is declared
  // before the guard and the group, so it outlives both.
  SpooledObjectReader reader = std::move(self).into_part_reader();

  if (len < plan.part_size) {
    // A body this short comes back whole from one call, which also probes for trailing bytes, so a
    // wrong length throws before the PUT. An empty body yields nullopt, which becomes an empty
    // payload.
    const std::string body = reader.next_part(plan.part_size).value_or(std::string());
    if (body.size() != len || reader.produced() != len) {
      throw StorageError::invariant("spooled single-PUT byte count disagrees with descriptor");
    }
    try {
      store->put(path, body);
    } catch (const ObjectStoreError& e) {
      throw StorageError::object_store(e);
    }
    verify_uploaded(*store, path, len);
    return;
  }

  std::unique_ptr<MultipartUpload> created;
  try {
    created = store->begin_multipart(path);
  } catch (const ObjectStoreError& e) {
    throw StorageError::object_store(e);
  }
  MultipartUploadGuard guard(std::move(created), path);
  std::exception_ptr first_error;
  {
    // The tasks use the guard's upload by reference, so the group lives in an inner scope: its
    // destructor waits for them before the guard can abort or complete.
    BoundedTaskGroup group(plan.concurrency);
    MultipartUpload& upload = guard.upload();
    for (uint32_t index = 0;; ++index) {
      std::optional<std::string> part;
      try {
        part = reader.next_part(plan.part_size);
      } catch (...) {
        // Kept instead of thrown, so that the parts in flight are drained before the abort.
        first_error = std::current_exception();
        break;
      }
      if (!part) break;
      // A short part is allowed just at the end: 5 MiB + 1 bytes give one part of 5 MiB and one of
      // 1 byte.
      const bool last = reader.produced() == len;
      if ((!last && part->size() != plan.part_size) || part->size() > plan.part_size) {
        first_error = std::make_exception_ptr(
            StorageError::invariant("spooled multipart produced an invalid part size"));
        break;
      }
      // The task owns its bytes, because `part` goes away with this turn of the loop while the
      // task may still be sending.
      group.start(index,
                  [&upload, index, bytes = std::move(*part)] { upload.put_part(index, bytes); });
      // Frees a slot before the next read, as start() needs one: with 8 slots, the ninth part is
      // read after one of the first eight has reported.
      if (group.full()) {
        if (std::exception_ptr error = group.wait_one().error) {
          first_error = as_storage_error(error);
          break;
        }
      }
    }
    // Later errors are collected but dropped: the caller gets the first one seen, which in
    // finishing order need not be the lowest part.
    while (group.running() > 0) {
      std::exception_ptr error = group.wait_one().error;
      if (error && !first_error) first_error = as_storage_error(error);
    }
  }
  if (first_error) {
    guard.abort();
    std::rethrow_exception(first_error);
  }
  if (!reader.exhausted() || reader.produced() != len) {
    guard.abort();
    throw StorageError::invariant("spooled multipart byte count disagrees with descriptor");
  }
  try {
    guard.complete();
  } catch (const ObjectStoreError& e) {
    // A failed complete() leaves the upload in the guard, so it can still be aborted; abort()
    // swallows its own failure and the completion error is the one reported.
    guard.abort();
    throw StorageError::object_store(e);
  }
  verify_uploaded(*store, path, len);
}

SpooledObjectReader SpooledObject::into_part_reader() && {
  for (const SpoolFile& file : files) {
    // Producers leave the position at the end of what they wrote; without the rewind, read() would
    // report end of file at once and the body would look too short.
    if (::lseek(file.fd(), 0, SEEK_SET) < 0) throw_io(errno);
  }
  return SpooledObjectReader(std::move(chunks), std::move(files), len);
}

void SpooledObject::verify_uploaded(ObjectStore& store, const ObjectPath& path, uint64_t len) {
  ObjectMeta meta;
  try {
    meta = store.head(path);
  } catch (const ObjectStoreError& e) {
    throw StorageError::object_store(e);
  }
  if (meta.location != path || meta.size != len) {
    throw StorageError::invariant(
        fmt::format("uploaded object verification failed for {}: HEAD returned {} with {} bytes, "
                    "expected {}",
                    path.text(), meta.location.text(), meta.size, len));
  }
}

SpooledObjectReader::SpooledObjectReader(std::vector<std::string> chunks,
                                         std::vector<SpoolFile> files, uint64_t len)
    : chunks_(std::make_move_iterator(chunks.begin()), std::make_move_iterator(chunks.end())),
      files_(std::make_move_iterator(files.begin()), std::make_move_iterator(files.end())),
      len_(len) {}

void SpooledObjectReader::length_mismatch(uint64_t observed, const char* detail) const {
  throw StorageError::invariant(fmt::format(
      "spooled object length disagrees with descriptor: expected {} bytes, observed at least {}: "
      "{}",
      len_, observed, detail));
}

// Drains the chunk in hand, then the queued chunks, then the files, and resumes there on the next
// call, so a part may span several sources. An empty chunk is loaded and passed over on the next
// turn.
size_t SpooledObjectReader::fill(char* out, size_t n) {
  size_t filled = 0;
  while (filled < n) {
    if (current_offset_ < current_.size()) {
      const size_t take = std::min(n - filled, current_.size() - current_offset_);
      std::memcpy(out + filled, current_.data() + current_offset_, take);
      filled += take;
      current_offset_ += take;
      if (current_offset_ == current_.size()) {
        current_ = std::string();  // a consumed chunk is released at once
        current_offset_ = 0;
      }
    } else if (!chunks_.empty()) {
      current_ = std::move(chunks_.front());
      current_offset_ = 0;
      chunks_.pop_front();
    } else if (!files_.empty()) {
      const ssize_t got = ::read(files_.front().fd(), out + filled, n - filled);
      if (got < 0) {
        if (errno == EINTR) continue;
        throw_io(errno);
      }
      // End of file: dropping the entry closes it and removes a temporary file, and the loop goes
      // on with the next source. A short read just loops again.
      if (got == 0) {
        files_.pop_front();
      } else {
        filled += static_cast<size_t>(got);
      }
    } else {
      // Out of sources: the caller sees a count below n and reports the mismatch.
      break;
    }
  }
  return filled;
}

std::optional<std::string> SpooledObjectReader::next_part(uint64_t max) {
  if (exhausted_) return std::nullopt;
  if (produced_ > len_) {
    throw StorageError::invariant("spooled object produced more bytes than its descriptor");
  }
  // A declared length of 0 arrives here on the first call.
  if (produced_ == len_) {
    ensure_exhausted();
    exhausted_ = true;
    return std::nullopt;
  }
  const uint64_t n = std::min(max, len_ - produced_);
  std::string part(n, '\0');
  const size_t filled = fill(part.data(), n);
  if (filled < n) length_mismatch(produced_ + filled, "spool ended before the descriptor length");
  if (__builtin_add_overflow(produced_, n, &produced_)) {
    throw StorageError::invariant("spooled object byte count exceeds u64");
  }
  // Checked before the last part is handed out, so a body that is too long fails without that part
  // being sent.
  if (produced_ == len_) {
    ensure_exhausted();
    exhausted_ = true;
  }
  return part;
}

void SpooledObjectReader::ensure_exhausted() {
  // One byte too many is enough to prove the mismatch, so the count is a lower bound: "abcd"
  // declared as 3 reports at least 4. The cap keeps the sum from wrapping.
  const uint64_t observed = produced_ == UINT64_MAX ? produced_ : produced_ + 1;
  if (current_offset_ < current_.size())
    length_mismatch(observed, "prefix contains trailing bytes");
  // Empty chunks add nothing to the body and may trail it.
  for (const std::string& chunk : chunks_) {
    if (!chunk.empty()) length_mismatch(observed, "prefix contains trailing chunks");
  }
  chunks_.clear();
  while (!files_.empty()) {
    char byte;
    // Reading one byte tells end of file from surplus data without relying on the file's size.
    const ssize_t got = ::read(files_.front().fd(), &byte, 1);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_io(errno);
    }
    if (got > 0) length_mismatch(observed, "spool file contains trailing bytes");
    files_.pop_front();
  }
}

}  // namespace zelkra::storage
