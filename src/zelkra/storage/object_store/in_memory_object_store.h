// InMemoryObjectStore: the store of a memory:// namespace. Objects live in a sorted map behind
// one mutex; every write takes a fresh ETag from a per-store counter. Versions are not kept:
// a versioned read is NotImplemented and a conditional update that names a version fails.
#pragma once

#include <memory>

#include "zelkra/storage/object_store/object_store.h"

namespace zelkra::storage {

class InMemoryObjectStore : public ObjectStore {
 public:
  InMemoryObjectStore();
  ~InMemoryObjectStore() override;

  std::string display() const override { return "InMemory"; }
  std::string debug() const override { return "InMemory"; }

  PutResult put(const ObjectPath& key, std::string_view payload,
                const PutOptions& options = {}) override;
  std::unique_ptr<MultipartUpload> begin_multipart(const ObjectPath& key) override;
  GetResult get(const ObjectPath& key, const GetOptions& options = {}) override;
  ObjectMeta head(const ObjectPath& key) override;
  std::vector<ObjectMeta> list(const ObjectPath& prefix = {}) override;
  ListResult list_with_delimiter(const ObjectPath& prefix = {}) override;
  void remove(const ObjectPath& key) override;

  struct State;  // shared with the store's multipart uploads

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelkra::storage
