#include "zelkra/storage/object_store/upload/multipart_upload_guard.h"

#include "zelkra/core/errors/storage_error.h"

namespace zelkra::storage {

namespace {
constexpr const char* kUsedAfterCompletion = "multipart upload guard used after completion";
}  // namespace

MultipartUploadGuard::MultipartUploadGuard(std::unique_ptr<MultipartUpload> upload, ObjectPath path)
    : upload_(std::move(upload)), path_(std::move(path)) {}

MultipartUploadGuard::~MultipartUploadGuard() { abort(); }

MultipartUpload& MultipartUploadGuard::upload() {
  if (!upload_) throw core::StorageError::invariant(kUsedAfterCompletion);
  return *upload_;
}

PutResult MultipartUploadGuard::complete() {
  if (!upload_) throw core::StorageError::invariant(kUsedAfterCompletion);
  PutResult result = upload_->complete();
  upload_.reset();
  return result;
}

void MultipartUploadGuard::abort() noexcept {
  if (!upload_) return;
  try {
    upload_->abort();
    upload_.reset();
  } catch (...) {
    // An abort is best effort: the parts of a failed abort are the store's to expire, and
    // the caller is already reporting the failure that made it abort.
  }
}

}  // namespace zelkra::storage
