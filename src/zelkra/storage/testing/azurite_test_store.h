// Test-only: Azure Blob stores on Azurite (tests/cloud_servers.py sets
// ZELKRA_TEST_AZURE_ENDPOINT).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "zelkra/core/codec/base64.h"
#include "zelkra/storage/cloud/azure_blob_object_store.h"
#include "zelkra/storage/cloud/azure_shared_key.h"
#include "zelkra/storage/cloud/cloud_response.h"
#include "zelkra/storage/cloud/http_transport.h"
#include "zelkra/storage/testing/cloud_test_servers.h"

namespace zelkra::storage::testing_servers {

// Shared by the store configuration and the creation request, which must name the same container.
inline constexpr const char* kAzuriteContainer = "zelkra-test";

inline AzureStoreConfig azurite_config(const std::string& endpoint) {
  AzureStoreConfig config;
  config.account = kAzureEmulatorAccount;
  config.container = kAzuriteContainer;
  config.endpoint = endpoint;
  config.use_emulator = true;
  config.retry = quick_retry();
  config.list_page_size = kListPageSize;
  return config;
}

// Azurite starts without containers; creating one twice answers 409.
inline void ensure_azurite_container(const std::string& endpoint) {
  // One flag per process, so the request goes to the endpoint of the first call only. An exception
  // from send leaves the flag unset and the next call tries again; a failed assertion merely
  // returns from the lambda and counts as done.
  static std::once_flag once;
  std::call_once(once, [&] {
    HttpSettings http;
    http.allow_http = true;
    HttpTransport transport("Azure", http, quick_retry());
    HttpRequest request;
    request.method = "PUT";
    // The account is part of the path here, and restype=container makes the PUT create a container
    // instead of a blob.
    request.url = endpoint + "/" + kAzureEmulatorAccount + "/" + kAzuriteContainer;
    request.query = {{"restype", "container"}};
    request.set_header("x-ms-version", "2021-08-06");
    // Shared Key signing uses the raw key bytes, not their base64 text.
    const std::string key = core::base64_decode(azure_emulator_account_key());
    const HttpResponse response = transport.send(request, [&](HttpRequest& r) {
      // The date must be set before signing because the signature covers the x-ms- headers.
      r.set_header("x-ms-date", format_http_date(std::chrono::system_clock::now()));
      sign_azure_shared_key(r, kAzureEmulatorAccount, key);
    });
    ASSERT_TRUE(response.ok() || response.status == 409) << response.status << response.body;
  });
}

// An Azure store on Azurite with its container in place.
inline std::shared_ptr<ObjectStore> azurite_store(const std::string& endpoint) {
  // Must come first, since writes to a missing container fail.
  ensure_azurite_container(endpoint);
  return make_azure_store(azurite_config(endpoint));
}

}  // namespace zelkra::storage::testing_servers
