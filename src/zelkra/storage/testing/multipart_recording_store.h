// MultipartRecordingStore: a test wrapper around a real store that records every put (key,
// mode, size) and every multipart upload (its parts' sizes, completion, abort), and can fail
// the nth part upload of the whole store. For tests only.
//
//   auto store = std::make_shared<MultipartRecordingStore>(inner);
//   store->fail_part(2);                      // the 2nd put_part call fails
//   ... store->uploads()[0].aborted ...
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zelkra/storage/object_store/object_store.h"

namespace zelkra::storage {

// Passes the store calls on to the wrapped store and keeps a log of them on the side. An upload
// handed out by begin_multipart writes back into that log through a shared pointer to this store
// and an index into its upload list. One mutex guards the log, the part counter and the failure
// setting, and it is not held during calls into the wrapped store, so concurrent parts can still
// overlap there. The object must already be owned by a shared_ptr when begin_multipart runs,
// because that method calls shared_from_this.
class MultipartRecordingStore : public ObjectStore,
                                public std::enable_shared_from_this<MultipartRecordingStore> {
 public:
  struct PutRecord {
    std::string key;
    PutMode::Kind mode;
    size_t size = 0;
  };
  struct UploadRecord {
    std::string key;
    std::map<uint32_t, std::string> parts;  // index -> bytes
    bool completed = false;
    bool aborted = false;
  };

  explicit MultipartRecordingStore(std::shared_ptr<ObjectStore> inner) : inner_(std::move(inner)) {}

  // The nth put_part call (1-based, counted over every upload) fails before it is applied.
  void fail_part(uint64_t nth) {
    std::lock_guard lock(mu_);
    // The number is compared with the running total, not counted from this call: after three
    // parts, asking for 2 has no effect.
    fail_part_ = nth;
  }
  std::vector<PutRecord> puts() const {
    std::lock_guard lock(mu_);
    // Hands out a copy, so the caller can read it without the lock while other threads go on
    // writing.
    return puts_;
  }
  std::vector<UploadRecord> uploads() const {
    std::lock_guard lock(mu_);
    return uploads_;
  }

  std::string display() const override { return inner_->display(); }
  std::string debug() const override { return "Recording(" + inner_->debug() + ")"; }
  PutResult put(const ObjectPath& key, std::string_view payload,
                const PutOptions& options = {}) override {
    {
      // Logged before the wrapped store is called, so a put that throws there is still in the
      // list.
      std::lock_guard lock(mu_);
      puts_.push_back(PutRecord{key.text(), options.mode.kind, payload.size()});
    }
    return inner_->put(key, payload, options);
  }
  std::unique_ptr<MultipartUpload> begin_multipart(const ObjectPath& key) override {
    // If this throws, no upload record is added.
    std::unique_ptr<MultipartUpload> inner = inner_->begin_multipart(key);
    std::lock_guard lock(mu_);
    uploads_.push_back(UploadRecord{key.text(), {}, false, false});
    // Still under the lock of the push_back, so size() - 1 is this upload's own record even when
    // two uploads begin at once.
    return std::make_unique<Upload>(shared_from_this(), uploads_.size() - 1, std::move(inner));
  }
  GetResult get(const ObjectPath& key, const GetOptions& options = {}) override {
    return inner_->get(key, options);
  }
  ObjectMeta head(const ObjectPath& key) override { return inner_->head(key); }
  std::vector<ObjectMeta> list(const ObjectPath& prefix = {}) override {
    return inner_->list(prefix);
  }
  ListResult list_with_delimiter(const ObjectPath& prefix = {}) override {
    return inner_->list_with_delimiter(prefix);
  }
  void remove(const ObjectPath& key) override { inner_->remove(key); }

 private:
  class Upload : public MultipartUpload {
   public:
    Upload(std::shared_ptr<MultipartRecordingStore> owner, size_t record,
           std::unique_ptr<MultipartUpload> inner)
        : owner_(std::move(owner)), record_(record), inner_(std::move(inner)) {}
    std::string debug() const override { return inner_->debug(); }
    void put_part(uint32_t index, std::string_view payload) override {
      {
        std::lock_guard lock(owner_->mu_);
        // The count goes up before the comparison: with fail_part_ at 2, the first call gives 1
        // and passes, the second throws, the third passes again. A failed part is neither recorded
        // nor sent on.
        if (++owner_->parts_seen_ == owner_->fail_part_) {
          throw ObjectStoreError::generic("recording store", "injected part failure");
        }
        // A part sent again under the same index replaces the earlier bytes in the record.
        owner_->uploads_[record_].parts[index] = std::string(payload);
      }
      inner_->put_part(index, payload);
    }
    PutResult complete() override {
      // The flag below is set only if this returns, so a completion that throws leaves completed
      // false.
      PutResult result = inner_->complete();
      std::lock_guard lock(owner_->mu_);
      owner_->uploads_[record_].completed = true;
      return result;
    }
    void abort() override {
      inner_->abort();
      std::lock_guard lock(owner_->mu_);
      owner_->uploads_[record_].aborted = true;
    }

   private:
    std::shared_ptr<MultipartRecordingStore> owner_;
    // An index stays valid when uploads_ grows and reallocates, where a pointer to the record
    // would not. It relies on records never being erased.
    size_t record_;
    std::unique_ptr<MultipartUpload> inner_;
  };

  std::shared_ptr<ObjectStore> inner_;
  mutable std::mutex mu_;
  std::vector<PutRecord> puts_;
  std::vector<UploadRecord> uploads_;
  // Zero means no failure, since the counter is already 1 at the first comparison.
  uint64_t fail_part_ = 0;
  uint64_t parts_seen_ = 0;
};

}  // namespace zelkra::storage
