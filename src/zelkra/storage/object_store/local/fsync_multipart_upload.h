// FsyncMultipartUpload: a multipart upload of the local-file store. Parts are files in
// ".zelkra/uploads/<id>/"; completion concatenates them into one temporary file, flushes it
// and renames it to the key (as an overwrite put does), then removes the upload directory.
// Abort removes the upload directory.
#pragma once

#include <filesystem>
#include <memory>
#include <shared_mutex>

#include "zelkra/storage/object_store/local/local_store_root.h"
#include "zelkra/storage/object_store/object_store.h"

namespace zelkra::storage {

class FsyncMultipartUpload : public MultipartUpload {
 public:
  // Creates the upload directory. Throws ObjectStoreError.
  FsyncMultipartUpload(std::shared_ptr<local::StoreRoot> root, ObjectPath key);

  // FsyncMultipartUpload { inner: LocalUpload { dir: "..." }, fs_path: "..." }
  std::string debug() const override;
  void put_part(uint32_t index, std::string_view payload) override;
  PutResult complete() override;
  void abort() override;

 private:
  void check_open() const;

  std::shared_ptr<local::StoreRoot> root_;
  ObjectPath key_;
  std::filesystem::path fs_path_;  // the object's file below the canonical root
  std::filesystem::path dir_;      // the upload's part directory
  // Parts take it shared; complete and abort exclusively, so no part is written into a
  // directory that is being assembled or removed.
  mutable std::shared_mutex mu_;
  bool finished_ = false;
};

}  // namespace zelkra::storage
