// CountingObjectStore: a wrapper that forwards to another store, counts GETs and HEADs, can add
// latency to each GET and HEAD and can damage GET responses. For tests and benchmarks.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "zelkra/storage/object_store/object_store.h"

namespace zelkra::storage {

// Calls go straight to the inner store, which must not be null; only get and head add anything.
// The counters are atomic, but the latencies and the damage hook are plain members, so set them
// before other threads use the store.
class CountingObjectStore : public ObjectStore {
 public:
  explicit CountingObjectStore(std::shared_ptr<ObjectStore> inner) : inner_(std::move(inner)) {}

  std::atomic<uint64_t> gets{0};
  std::atomic<uint64_t> heads{0};
  std::chrono::microseconds get_latency{0};
  std::chrono::microseconds head_latency{0};
  // Applied to every GET response before it is returned.
  std::function<void(GetResult&)> damage;

  std::string display() const override { return inner_->display(); }
  std::string debug() const override { return inner_->debug(); }
  PutResult put(const ObjectPath& key, std::string_view payload,
                const PutOptions& options = {}) override {
    return inner_->put(key, payload, options);
  }
  std::vector<std::shared_ptr<PreparedBody>> prepare_bodies(
      std::span<const std::string_view> payloads) override {
    return inner_->prepare_bodies(payloads);
  }
  // The upload comes directly from the inner store, so its later calls bypass this wrapper.
  std::unique_ptr<MultipartUpload> begin_multipart(const ObjectPath& key) override {
    return inner_->begin_multipart(key);
  }
  // Counts first, so a GET that throws still counts. The hook runs last and only on success, and
  // may change the result or just inspect it, as CountedObject does to sum bytes.
  GetResult get(const ObjectPath& key, const GetOptions& options = {}) override {
    gets.fetch_add(1);
    if (get_latency.count() > 0) std::this_thread::sleep_for(get_latency);
    GetResult result = inner_->get(key, options);
    // Calling an empty std::function throws, hence the test.
    if (damage) damage(result);
    return result;
  }
  // Counted and delayed like get, but the damage hook does not apply.
  ObjectMeta head(const ObjectPath& key) override {
    heads.fetch_add(1);
    if (head_latency.count() > 0) std::this_thread::sleep_for(head_latency);
    return inner_->head(key);
  }
  std::vector<ObjectMeta> list(const ObjectPath& prefix = {}) override {
    return inner_->list(prefix);
  }
  ListResult list_with_delimiter(const ObjectPath& prefix = {}) override {
    return inner_->list_with_delimiter(prefix);
  }
  void remove(const ObjectPath& key) override { inner_->remove(key); }

  // Requests made through this reference are neither counted, delayed nor damaged.
  const std::shared_ptr<ObjectStore>& inner() const { return inner_; }

 private:
  std::shared_ptr<ObjectStore> inner_;
};

}  // namespace zelkra::storage
