// Test-only: Google Cloud Storage stores on the GCS emulator (tests/cloud_servers.py sets
// ZELKRA_TEST_GCS_ENDPOINT).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "zelkra/storage/cloud/gcs_object_store.h"
#include "zelkra/storage/cloud/http_transport.h"
#include "zelkra/storage/testing/cloud_test_servers.h"

namespace zelkra::storage::testing_servers {

inline GcsStoreConfig gcs_emulator_config(const std::string& endpoint) {
  GcsStoreConfig config;
  config.bucket = kBucket;
  config.endpoint = endpoint;
  config.http.allow_http = true;
  config.retry = quick_retry();
  config.list_page_size = kListPageSize;
  return config;
}

// The emulator starts without buckets; creating one twice answers 409.
inline void ensure_gcs_bucket(const std::string& endpoint) {
  static std::once_flag once;
  std::call_once(once, [&] {
    HttpSettings http;
    http.allow_http = true;
    HttpTransport transport("GCS", http, quick_retry());
    HttpRequest request;
    request.method = "POST";
    request.url = endpoint + "/storage/v1/b";
    request.query = {{"project", "zelkra-test"}};
    request.set_header("Content-Type", "application/json");
    const std::string body = std::string(R"({"name": ")") + kBucket + "\"}";
    request.body = body;
    const HttpResponse response = transport.send(request);
    ASSERT_TRUE(response.ok() || response.status == 409) << response.status << response.body;
  });
}

// A GCS store on the emulator with its bucket in place.
inline std::shared_ptr<ObjectStore> gcs_emulator_store(const std::string& endpoint) {
  ensure_gcs_bucket(endpoint);
  return make_gcs_store(gcs_emulator_config(endpoint));
}

}  // namespace zelkra::storage::testing_servers
