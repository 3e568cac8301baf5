#include "zelkra/storage/cloud/azure_blob_object_store.h"

#include <gtest/gtest.h>

#include <mutex>

#include "zelkra/core/base64.h"
#include "zelkra/storage/cloud/azure_shared_key.h"
#include "zelkra/storage/cloud/cloud_response.h"
#include "zelkra/storage/cloud/request_crypto.h"
#include "zelkra/storage/object_store/object_store_error.h"
#include "zelkra/storage/open/store_uri.h"
#include "zelkra/storage/testing/cloud_test_servers.h"
#include "zelkra/storage/testing/object_store_conformance.h"

namespace zelkra::storage {
namespace {

namespace ts = testing_servers;

constexpr const char* kEndpointVar = "ZELKRA_TEST_AZURE_ENDPOINT";
constexpr const char* kContainer = "zelkra-test";

AzureStoreConfig azurite_config(const std::string& endpoint) {
  AzureStoreConfig config;
  config.account = kAzureEmulatorAccount;
  config.container = kContainer;
  config.endpoint = endpoint;
  config.use_emulator = true;
  config.retry = ts::quick_retry();
  config.list_page_size = ts::kListPageSize;
  return config;
}

// Azurite starts without containers; creating one twice answers 409.
void ensure_container(const std::string& endpoint) {
  static std::once_flag once;
  std::call_once(once, [&] {
    HttpSettings http;
    http.allow_http = true;
    HttpTransport transport("Azure", http, ts::quick_retry());
    HttpRequest request;
    request.method = "PUT";
    request.url = endpoint + "/" + kAzureEmulatorAccount + "/" + kContainer;
    request.query = {{"restype", "container"}};
    request.set_header("x-ms-version", "2021-08-06");
    const std::string key = core::base64_decode(azure_emulator_account_key());
    const HttpResponse response = transport.send(request, [&](HttpRequest& r) {
      r.set_header("x-ms-date", format_http_date(std::chrono::system_clock::now()));
      sign_azure_shared_key(r, kAzureEmulatorAccount, key);
    });
    ASSERT_TRUE(response.ok() || response.status == 409) << response.status << response.body;
  });
}

std::shared_ptr<ObjectStore> emulator_store(const std::string& endpoint) {
  ensure_container(endpoint);
  return make_azure_store(azurite_config(endpoint));
}

INSTANTIATE_TEST_SUITE_P(Azure, ObjectStoreConformance,
                         testing::ValuesIn(ts::emulator_factories(kEndpointVar, "Azure",
                                                                  emulator_store)),
                         ObjectStoreFactory::Name);

TEST(AzureBlobObjectStore, ChecksItsConfiguration) {
  AzureStoreConfig config;
  config.account = "acct";
  config.container = "c";
  config.endpoint = "http://127.0.0.1:1";
  EXPECT_THROW(make_azure_store(config), ObjectStoreError);  // plain HTTP not allowed
  config.use_emulator = true;                                // ... unless the emulator
  EXPECT_NO_THROW(make_azure_store(config));
  config.access_key = "not base64!";
  try {
    make_azure_store(config);
    FAIL() << "a malformed key is refused";
  } catch (const ObjectStoreError& e) {
    EXPECT_EQ(std::string(e.what()).find("not base64!"), std::string::npos) << e.what();
  }
}

TEST(AzureBlobObjectStore, AgainstAzurite) {
  const auto endpoint = ts::endpoint(kEndpointVar);
  if (!endpoint) GTEST_SKIP() << kEndpointVar << " is not set";
  const ObjectPath base = ts::unique_base("azure-specific");
  // Azurite checks SharedKey signatures: keys that need encoding prove the canonical form.
  ts::check_awkward_keys(*emulator_store(*endpoint), base);
  // A wrong key is refused by the service, and the error never quotes a key.
  AzureStoreConfig config = azurite_config(*endpoint);
  const std::string wrong_key = core::base64_encode(std::string(64, 'k'));
  config.access_key = wrong_key;
  const auto store = make_azure_store(config);
  try {
    store->put(base.child("x"), "x");
    FAIL() << "a wrong key is refused";
  } catch (const ObjectStoreError& e) {
    EXPECT_EQ(e.kind(), ObjectStoreError::Kind::PermissionDenied) << e.what();
    const std::string text = e.what();
    EXPECT_EQ(text.find(wrong_key), std::string::npos) << text;
    EXPECT_EQ(text.find(azure_emulator_account_key()), std::string::npos) << text;
  }
  EXPECT_EQ(store->debug().find(wrong_key), std::string::npos);
}

TEST(AzureBlobObjectStore, OpensFromStoreUri) {
  const auto endpoint = ts::endpoint(kEndpointVar);
  if (!endpoint) GTEST_SKIP() << kEndpointVar << " is not set";
  ensure_container(*endpoint);
  ts::ScopedEnv env{{"AZURE_STORAGE_ACCOUNT_KEY", nullptr},
                    {"AZURE_STORAGE_ACCESS_KEY", nullptr},
                    {"AZURE_STORAGE_SAS_TOKEN", nullptr},
                    {"AZURE_STORAGE_ENDPOINT", nullptr}};
  const StoreHandle handle =
      open_store_uri(std::string("az://") + kAzureEmulatorAccount + "/" + kContainer + "/uri-" +
                     random_hex(4) + "?ns=acme&use_emulator=true&endpoint=" + *endpoint);
  EXPECT_EQ(handle.store->display(), "MicrosoftAzure(devstoreaccount1/zelkra-test)");
  ts::check_create_only_pointer(handle);
}

}  // namespace
}  // namespace zelkra::storage
