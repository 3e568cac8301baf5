// Test-only: where the cloud emulators of a test run listen, and stores configured for them.
// tests/cloud_servers.py starts the servers and sets
//   ZELKRA_TEST_S3_ENDPOINT     moto       e.g. http://127.0.0.1:41001
//   ZELKRA_TEST_GCS_ENDPOINT    GCS emulator
//   ZELKRA_TEST_AZURE_ENDPOINT  Azurite's blob service (account devstoreaccount1)
// A case whose variable is absent is skipped (its conformance suite is not instantiated).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "zelkra/storage/http_transport.h"
#include "zelkra/storage/object_path.h"
#include "zelkra/storage/request_crypto.h"
#include "zelkra/storage/s3_object_store.h"

namespace zelkra::storage::testing_servers {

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

inline S3StoreConfig moto_config(const std::string& endpoint) {
  S3StoreConfig config;
  config.bucket = kBucket;
  config.endpoint = endpoint;
  config.http.allow_http = true;
  config.credentials =
      AwsCredentials{"AKIDTEST", "s3-secret-never-shown", "session-token-never-shown"};
  config.retry = quick_retry();
  config.list_page_size = kListPageSize;
  return config;
}

// Creates the test bucket once (moto starts empty); "already owned" is fine.
inline void ensure_bucket(const S3StoreConfig& config) {
  static std::once_flag once;
  std::call_once(once, [&] {
    HttpTransport transport("S3", config.http, config.retry);
    HttpRequest request;
    request.method = "PUT";
    request.url = *config.endpoint + "/" + config.bucket;
    const HttpResponse response = transport.send(request, [&](HttpRequest& r) {
      sign_sigv4(r, *config.credentials, config.region, "s3", std::chrono::system_clock::now(),
                 sha256_hex(""));
    });
    ASSERT_TRUE(response.ok() || response.status == 409) << response.status << response.body;
  });
}

// An S3 store on the test server with its bucket in place.
inline std::shared_ptr<ObjectStore> moto_store(const std::string& endpoint) {
  const S3StoreConfig config = moto_config(endpoint);
  ensure_bucket(config);
  return make_s3_store(config);
}

}  // namespace zelkra::storage::testing_servers
