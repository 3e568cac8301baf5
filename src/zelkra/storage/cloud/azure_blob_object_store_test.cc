/*
 * Tests the Azure store partly without a server and partly against an Azurite emulator. The
 * configuration checks only build stores, which sends no request. The emulator tests take their
 * endpoint from an environment variable and are skipped when it is not set. They cover signing of
 * unusual keys, refusal of a wrong key and opening by URI, while the shared conformance suite
 * covers the general store behaviour.
 */
#include "zelkra/storage/cloud/azure_blob_object_store.h"

#include <gtest/gtest.h>

#include <mutex>

#include "zelkra/core/codec/base64.h"
#include "zelkra/storage/cloud/azure_shared_key.h"
#include "zelkra/storage/cloud/cloud_response.h"
#include "zelkra/storage/cloud/request_crypto.h"
#include "zelkra/storage/object_store/object_store_error.h"
#include "zelkra/storage/open/store_uri.h"
#include "zelkra/storage/testing/azurite_test_store.h"
#include "zelkra/storage/testing/cloud_test_servers.h"
#include "zelkra/storage/testing/object_store_conformance.h"

namespace zelkra::storage {
namespace {

namespace ts = testing_servers;

INSTANTIATE_TEST_SUITE_P(Azure, ObjectStoreConformance,
                         testing::ValuesIn(ts::emulator_factories(ts::kAzureEndpointVar, "Azure",
                                                                  ts::azurite_store)),
                         ObjectStoreFactory::Name);

TEST(AzureBlobObjectStore, ChecksItsConfiguration) {
  AzureStoreConfig config;
  config.account = "acct";
  config.container = "c";
  // Nothing has to listen on this port, because building a store does not connect.
  config.endpoint = "http://127.0.0.1:1";
  EXPECT_THROW(make_azure_store(config), ObjectStoreError);  // plain HTTP not allowed
  // The same endpoint now passes, since make_azure_store allows plain HTTP for the emulator before
  // it checks the endpoint.
  config.use_emulator = true;                                // ... unless the emulator
  EXPECT_NO_THROW(make_azure_store(config));
  config.access_key = "not base64!";
  try {
    make_azure_store(config);
    // FAIL records the failure and returns, so the handler below cannot swallow it.
    FAIL() << "a malformed key is refused";
  } catch (const ObjectStoreError& e) {
    EXPECT_EQ(std::string(e.what()).find("not base64!"), std::string::npos) << e.what();
  }
}

TEST(AzureBlobObjectStore, AgainstAzurite) {
  const auto endpoint = ts::endpoint(ts::kAzureEndpointVar);
  if (!endpoint) GTEST_SKIP() << ts::kAzureEndpointVar << " is not set";
  const ObjectPath base = ts::unique_base("azure-specific");
  // Azurite checks SharedKey signatures: keys that need encoding prove the canonical form.
  ts::check_awkward_keys(*ts::azurite_store(*endpoint), base);
  // A wrong key is refused by the service, and the error never quotes a key.
  AzureStoreConfig config = ts::azurite_config(*endpoint);
  // Valid base64 of 64 bytes, so the store is built without complaint and the refusal has to come
  // from the service.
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
  // The debug text is likely to end up in logs, so it is held to the same rule as the error.
  EXPECT_EQ(store->debug().find(wrong_key), std::string::npos);
}

TEST(AzureBlobObjectStore, OpensFromStoreUri) {
  const auto endpoint = ts::endpoint(ts::kAzureEndpointVar);
  if (!endpoint) GTEST_SKIP() << ts::kAzureEndpointVar << " is not set";
  ts::ensure_azurite_container(*endpoint);
  // Keeps credentials and endpoints set on the machine from standing in for what the URI says.
  ts::ScopedEnv env{{"AZURE_STORAGE_ACCOUNT_KEY", nullptr},
                    {"AZURE_STORAGE_ACCESS_KEY", nullptr},
                    {"AZURE_STORAGE_SAS_TOKEN", nullptr},
                    {"AZURE_STORAGE_ENDPOINT", nullptr}};
  // The random path segment gives each run a fresh place; a create-only write would fail on an
  // object left by an earlier run.
  const StoreHandle handle =
      open_store_uri(std::string("az://") + kAzureEmulatorAccount + "/" + ts::kAzuriteContainer +
                     "/uri-" + random_hex(4) + "?ns=acme&use_emulator=true&endpoint=" + *endpoint);
  // Shows the account and container only; the path below the container is not part of the store's
  // name.
  EXPECT_EQ(handle.store->display(), "MicrosoftAzure(devstoreaccount1/zelkra-test)");
  ts::check_create_only_pointer(handle);
}

}  // namespace
}  // namespace zelkra::storage
