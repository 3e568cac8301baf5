// Test-only: where the cloud emulators of a test run listen, and the checks that the S3, GCS
// and Azure store tests share.
// tests/cloud_servers.py starts the servers and sets
//   ZELKRA_TEST_S3_ENDPOINT     moto       e.g. http://127.0.0.1:41001
//   ZELKRA_TEST_GCS_ENDPOINT    GCS emulator
//   ZELKRA_TEST_AZURE_ENDPOINT  Azurite's blob service (account devstoreaccount1)
// A case whose variable is absent is skipped (its conformance suite is not instantiated).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/storage/cloud/http_transport.h"
#include "zelkra/storage/cloud/request_crypto.h"
#include "zelkra/storage/object_store/object_path.h"
#include "zelkra/storage/object_store/object_store_error.h"
#include "zelkra/storage/object_store/store_handle.h"
#include "zelkra/storage/testing/object_store_conformance.h"

namespace zelkra::storage::testing_servers {

inline constexpr const char* kS3EndpointVar = "ZELKRA_TEST_S3_ENDPOINT";
inline constexpr const char* kGcsEndpointVar = "ZELKRA_TEST_GCS_ENDPOINT";
inline constexpr const char* kAzureEndpointVar = "ZELKRA_TEST_AZURE_ENDPOINT";

inline std::optional<std::string> endpoint(const char* variable) {
  const char* v = std::getenv(variable);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Quick retries: the emulators answer at once.
inline RetryPolicy quick_retry() {
  RetryPolicy retry;
  retry.max_retries = 3;
  retry.initial_backoff = std::chrono::milliseconds(10);
  retry.max_backoff = std::chrono::milliseconds(100);
  return retry;
}

// A fresh prefix per case, so cases sharing a bucket never see each other's keys.
inline ObjectPath unique_base(std::string_view suite) {
  return ObjectPath::from_text(std::string(suite) + "/" + random_hex(8));
}

// Sets the given variables (nullptr: unset) and restores the previous values afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

inline constexpr const char* kBucket = "zelkra-test";
// Small pages, so that listings in the conformance cases span several of them.
inline constexpr uint32_t kListPageSize = 2;

// The conformance table's entry for a store on an emulator; none when `variable` is unset.
// `make` builds a store for the endpoint (creating its bucket or container first); each case
// gets a fresh prefix named after the store.
inline std::vector<ObjectStoreFactory> emulator_factories(
    const char* variable, const std::string& name,
    std::function<std::shared_ptr<ObjectStore>(const std::string& endpoint)> make,
    bool new_etag_per_write = true) {
  const auto url = endpoint(variable);
  if (!url) return {};
  const std::string suite = ascii_lower(name);
  return {ObjectStoreFactory{name,
                             [url = *url, suite, make] {
                               return ConformanceStore{make(url), unique_base(suite), nullptr};
                             },
                             /*hides_zelkra_keys=*/false, new_etag_per_write}};
}

// Keys with characters that need encoding in the URL and in the signature, each written, read,
// listed and removed alone below `base`. The listing agrees with HEAD on the ETag and gives a
// modification time.
inline void check_awkward_keys(ObjectStore& store, const ObjectPath& base) {
  for (const char* raw : {"a b+c=d&e", "100%", "x~y(z)!", "é"}) {
    const ObjectPath k = base.child(raw);
    store.put(k, raw);
    EXPECT_EQ(store.get(k).bytes, raw) << raw;
    const std::vector<ObjectMeta> listed = store.list(base);
    ASSERT_EQ(listed.size(), 1u) << raw;
    EXPECT_EQ(listed[0].location, k);
    EXPECT_EQ(listed[0].etag, store.head(k).etag) << raw;
    EXPECT_GT(listed[0].last_modified, std::chrono::system_clock::time_point()) << raw;
    store.remove(k);
  }
}

// A namespace opened from a store URI takes the create-only pointer write exactly once.
inline void check_create_only_pointer(const StoreHandle& handle) {
  const ObjectPath k = ObjectPath::from_text(handle.paths.root + "/acme/manifest/pointer/1");
  handle.store->put(k, "first", {PutMode::create()});
  EXPECT_THROW(handle.store->put(k, "second", {PutMode::create()}), ObjectStoreError);
  EXPECT_EQ(handle.store->get(k).bytes, "first");
}

}  // namespace zelkra::storage::testing_servers
