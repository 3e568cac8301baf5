#include "zelkra/storage/cloud/gcs_object_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "zelkra/storage/cloud/request_crypto.h"
#include "zelkra/storage/object_store/object_store_error.h"
#include "zelkra/storage/open/store_uri.h"
#include "zelkra/storage/testing/cloud_test_servers.h"
#include "zelkra/storage/testing/gcs_test_store.h"
#include "zelkra/storage/testing/object_store_conformance.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_temp_dir.h"

namespace zelkra::storage {
namespace {

namespace ts = testing_servers;

INSTANTIATE_TEST_SUITE_P(Gcs, ObjectStoreConformance,
                         testing::ValuesIn(ts::emulator_factories(ts::kGcsEndpointVar, "Gcs",
                                                                  ts::gcs_emulator_store)),
                         ObjectStoreFactory::Name);

TEST(GcsObjectStore, ChecksItsConfiguration) {
  GcsStoreConfig config;
  config.bucket = "b";
  config.endpoint = "http://127.0.0.1:1";
  EXPECT_THROW(make_gcs_store(config), ObjectStoreError);
  config.http.allow_http = true;
  EXPECT_NO_THROW(make_gcs_store(config));
  config.service_account_path = "/nonexistent/key.json";
  EXPECT_THROW(make_gcs_store(config), ObjectStoreError);
  // A FIFO as the key file is refused rather than waited on.
  TestTempDir tmp;
  const std::filesystem::path fifo = tmp.path() / "key.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  config.service_account_path = fifo.string();
  EXPECT_THROW_MESSAGE(
      make_gcs_store(config), ObjectStoreError,
      "GCS error: the service-account key file " + fifo.string() + " is not a regular file");
  config.service_account_path.reset();
  config.service_account_key = R"({"client_email": "a@b"})";
  EXPECT_THROW(make_gcs_store(config), ObjectStoreError);  // no private key
}

TEST(GcsObjectStore, AgainstEmulator) {
  const auto endpoint = ts::endpoint(ts::kGcsEndpointVar);
  if (!endpoint) GTEST_SKIP() << ts::kGcsEndpointVar << " is not set";
  const auto store = ts::gcs_emulator_store(*endpoint);
  const ObjectPath base = ts::unique_base("gcs-specific");
  ts::check_awkward_keys(*store, base);
  // More parts than one compose takes: completion composes in rounds and cleans up.
  const ObjectPath k = base.child("many-parts");
  auto upload = store->begin_multipart(k);
  std::string expected;
  for (uint32_t i = 0; i < 70; ++i) {
    const std::string part = "part-" + std::to_string(i) + ";";
    upload->put_part(i, part);
    expected += part;
  }
  const PutResult done = upload->complete();
  EXPECT_EQ(store->get(k).bytes, expected);
  EXPECT_EQ(store->head(k).etag, done.etag);
  EXPECT_TRUE(store->list(ObjectPath::from_text(kGcsUploadPrefix)).empty());
}

TEST(GcsObjectStore, OpensFromStoreUri) {
  const auto endpoint = ts::endpoint(ts::kGcsEndpointVar);
  if (!endpoint) GTEST_SKIP() << ts::kGcsEndpointVar << " is not set";
  ts::ensure_gcs_bucket(*endpoint);
  // No service account: anonymous requests to the emulator.
  ts::ScopedEnv env{{"GOOGLE_STORAGE_ENDPOINT", endpoint->c_str()},
                    {"GOOGLE_ALLOW_HTTP", "true"},
                    {"GOOGLE_SERVICE_ACCOUNT", nullptr},
                    {"GOOGLE_SERVICE_ACCOUNT_PATH", nullptr},
                    {"SERVICE_ACCOUNT", nullptr},
                    {"GOOGLE_APPLICATION_CREDENTIALS", nullptr},
                    {"GOOGLE_SERVICE_ACCOUNT_KEY", nullptr}};
  const StoreHandle handle =
      open_store_uri(std::string("gs://") + ts::kBucket + "/uri-" + random_hex(4) + "?ns=acme");
  EXPECT_EQ(handle.store->display(), "GoogleCloudStorage(zelkra-test)");
  ts::check_create_only_pointer(handle);
}

}  // namespace
}  // namespace zelkra::storage
