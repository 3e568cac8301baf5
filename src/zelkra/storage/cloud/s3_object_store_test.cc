#include "zelkra/storage/cloud/s3_object_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zelkra/storage/cloud/request_crypto.h"
#include "zelkra/storage/object_store/object_store_error.h"
#include "zelkra/storage/open/store_uri.h"
#include "zelkra/storage/testing/cloud_test_servers.h"
#include "zelkra/storage/testing/moto_test_store.h"
#include "zelkra/storage/testing/object_store_conformance.h"

namespace zelkra::storage {
namespace {

namespace ts = testing_servers;

constexpr const char* kSecret = "s3-secret-never-shown";

// S3 ETags are digests of the bytes: a rewrite of identical bytes keeps its ETag.
INSTANTIATE_TEST_SUITE_P(S3, ObjectStoreConformance,
                         testing::ValuesIn(ts::emulator_factories(ts::kS3EndpointVar, "S3",
                                                                  ts::moto_store,
                                                                  /*new_etag_per_write=*/false)),
                         ObjectStoreFactory::Name);

TEST(S3ObjectStore, RefusesPlainHttpUnlessAllowed) {
  S3StoreConfig config;
  config.bucket = "b";
  config.endpoint = "http://127.0.0.1:1";
  EXPECT_THROW(make_s3_store(config), ObjectStoreError);
  config.http.allow_http = true;
  EXPECT_NO_THROW(make_s3_store(config));
  config.bucket.clear();
  EXPECT_THROW(make_s3_store(config), ObjectStoreError);
}

TEST(S3ObjectStore, TextsNeverShowCredentials) {
  S3StoreConfig config = ts::moto_config("http://127.0.0.1:1");
  config.retry.max_retries = 0;
  const auto store = make_s3_store(config);
  EXPECT_EQ(store->display(), "AmazonS3(zelkra-test)");
  for (const std::string& text : {store->display(), store->debug()}) {
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    EXPECT_EQ(text.find("AKIDTEST"), std::string::npos) << text;
  }
  try {
    store->get(ObjectPath::from_text("a/b"));
    FAIL() << "nothing listens on port 1";
  } catch (const ObjectStoreError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    EXPECT_EQ(text.find("session-token"), std::string::npos) << text;
  }
}

TEST(S3ObjectStore, AgainstMoto) {
  const auto endpoint = ts::endpoint(ts::kS3EndpointVar);
  if (!endpoint) GTEST_SKIP() << ts::kS3EndpointVar << " is not set";
  const auto store = ts::moto_store(*endpoint);
  const ObjectPath base = ts::unique_base("s3-specific");
  ts::check_awkward_keys(*store, base);
  // A versioned read on an unversioned bucket is refused by the server.
  store->put(base.child("v"), "1");
  GetOptions options;
  options.version = "no-such-version";
  EXPECT_THROW(store->get(base.child("v"), options), ObjectStoreError);
}

TEST(S3ObjectStore, OpensFromStoreUri) {
  const auto endpoint = ts::endpoint(ts::kS3EndpointVar);
  if (!endpoint) GTEST_SKIP() << ts::kS3EndpointVar << " is not set";
  ts::ensure_bucket(ts::moto_config(*endpoint));
  ts::ScopedEnv env{{"AWS_ACCESS_KEY_ID", "AKIDTEST"},
                    {"AWS_SECRET_ACCESS_KEY", kSecret},
                    {"AWS_ENDPOINT", nullptr},
                    {"AWS_ENDPOINT_URL", nullptr},
                    {"ZELKRA_STORE_REQUEST_TIMEOUT", "30s"}};
  const StoreHandle handle = open_store_uri(
      fmt::format("s3://{}/uri/{}?ns=acme&endpoint={}&allow_http=true&region=us-east-1",
                  ts::kBucket, random_hex(4), *endpoint));
  EXPECT_EQ(handle.store->display(), "AmazonS3(zelkra-test)");
  ts::check_create_only_pointer(handle);
}

}  // namespace
}  // namespace zelkra::storage
