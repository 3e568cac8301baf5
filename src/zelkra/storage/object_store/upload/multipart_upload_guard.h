// MultipartUploadGuard: owns an in-progress multipart upload until it is completed or aborted,
// so that no exit path leaves an upload open. Releasing a guard that still holds its upload
// aborts it (best effort: a destructor cannot report the outcome).
#pragma once

#include <memory>

#include "zelkra/storage/object_store/object_store.h"

namespace zelkra::storage {

class MultipartUploadGuard {
 public:
  MultipartUploadGuard(std::unique_ptr<MultipartUpload> upload, ObjectPath path);
  MultipartUploadGuard(MultipartUploadGuard&&) = default;
  MultipartUploadGuard& operator=(MultipartUploadGuard&&) = delete;
  ~MultipartUploadGuard();

  // The upload, for starting parts. Throws StorageError::Invariant once it is gone.
  MultipartUpload& upload();
  // Completes the upload; success empties the guard, failure keeps the upload (for abort)
  // and rethrows the store's error. Throws StorageError::Invariant when already empty.
  PutResult complete();
  // Aborts a held upload; success empties the guard, a failure is dropped and the upload kept
  // for the release. Nothing happens when the guard is empty.
  void abort() noexcept;

  bool holds_upload() const noexcept { return upload_ != nullptr; }
  const ObjectPath& path() const noexcept { return path_; }

 private:
  std::unique_ptr<MultipartUpload> upload_;
  ObjectPath path_;
};

}  // namespace zelkra::storage
