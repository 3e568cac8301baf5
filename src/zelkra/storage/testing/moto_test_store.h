// Test-only: S3 stores on the moto test server (tests/cloud_servers.py sets
// ZELKRA_TEST_S3_ENDPOINT).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "zelkra/storage/cloud/http_transport.h"
#include "zelkra/storage/cloud/request_crypto.h"
#include "zelkra/storage/cloud/s3_object_store.h"
#include "zelkra/storage/testing/cloud_test_servers.h"

namespace zelkra::storage::testing_servers {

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
