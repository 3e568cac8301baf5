/*
 * Tests the S3 store in two ways: configuration rules and error texts are checked without a
 * server, while the conformance suite, the key encoding test and the URI test talk to the endpoint
 * named by kEndpointVar. Without that endpoint the conformance suite gets no cases and the other
 * two skip themselves.
 */
#include "zelkra/storage/s3_object_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zelkra/storage/cloud_test_servers.h"
#include "zelkra/storage/object_store_conformance.h"
#include "zelkra/storage/object_store_error.h"
#include "zelkra/storage/request_crypto.h"
#include "zelkra/storage/store_uri.h"

namespace zelkra::storage {
namespace {

namespace ts = testing_servers;

constexpr const char* kEndpointVar = "ZELKRA_TEST_S3_ENDPOINT";
constexpr const char* kSecret = "s3-secret-never-shown";

// An empty result leaves the parameterised suite without cases. The lambda copies `endpoint`,
// because it is called after this function has returned, and asks for a new base on each call.
std::vector<ObjectStoreFactory> moto_factories() {
  const auto endpoint = ts::endpoint(kEndpointVar);
  if (!endpoint) return {};
  return {ObjectStoreFactory{
      "S3",
      [endpoint] {
        return ConformanceStore{ts::moto_store(*endpoint), ts::unique_base("s3"), nullptr};
      },
      /*hides_zelkra_keys=*/false,
      // S3 ETags are digests of the bytes: a rewrite of identical bytes keeps its ETag.
      /*new_etag_per_write=*/false}};
}

INSTANTIATE_TEST_SUITE_P(S3, ObjectStoreConformance, testing::ValuesIn(moto_factories()),
                         ObjectStoreFactory::Name);

TEST(S3ObjectStore, RefusesPlainHttpUnlessAllowed) {
  S3StoreConfig config;
  config.bucket = "b";
  config.endpoint = "http://127.0.0.1:1";
  EXPECT_THROW(make_s3_store(config), ObjectStoreError);
  config.http.allow_http = true;
  EXPECT_NO_THROW(make_s3_store(config));
  // allow_http stays on, so only the empty bucket name can cause this refusal.
  config.bucket.clear();
  EXPECT_THROW(make_s3_store(config), ObjectStoreError);
}

TEST(S3ObjectStore, TextsNeverShowCredentials) {
  S3StoreConfig config = ts::moto_config("http://127.0.0.1:1");
  config.retry.max_retries = 0;
  const auto store = make_s3_store(config);
  EXPECT_EQ(store->display(), "AmazonS3(zelkra-test)");
  // These searches mean something only while kSecret and the key id match what moto_config puts
  // into the config.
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
  const auto endpoint = ts::endpoint(kEndpointVar);
  if (!endpoint) GTEST_SKIP() << kEndpointVar << " is not set";
  const S3StoreConfig config = ts::moto_config(*endpoint);
  ts::ensure_bucket(config);
  const auto store = make_s3_store(config);
  const ObjectPath base = ts::unique_base("s3-specific");
  // Keys with characters that need encoding in the URL and in the signature.
  for (const char* raw : {"a b+c=d&e", "100%", "x~y(z)!", "é"}) {
    const ObjectPath k = base.child(raw);
    store->put(k, raw);
    EXPECT_EQ(store->get(k).bytes, raw) << raw;
    // The remove at the end of each round keeps this at one object. ASSERT stops the test on any
    // other count, since the next line reads element 0.
    ASSERT_EQ(store->list(base).size(), 1u) << raw;
    EXPECT_EQ(store->list(base)[0].location, k);
    store->remove(k);
  }
  // A versioned read on an unversioned bucket is refused by the server.
  store->put(base.child("v"), "1");
  // The object itself was just written, so the failure must come from the requested version.
  GetOptions options;
  options.version = "no-such-version";
  EXPECT_THROW(store->get(base.child("v"), options), ObjectStoreError);
}

TEST(S3ObjectStore, OpensFromStoreUri) {
  const auto endpoint = ts::endpoint(kEndpointVar);
  if (!endpoint) GTEST_SKIP() << kEndpointVar << " is not set";
  ts::ensure_bucket(ts::moto_config(*endpoint));
  // The URI below carries no keys, so the credentials have to be in the environment before
  // open_store_uri runs.
  ts::ScopedEnv env{{"AWS_ACCESS_KEY_ID", "AKIDTEST"},
                    {"AWS_SECRET_ACCESS_KEY", kSecret},
                    {"AWS_ENDPOINT", nullptr},
                    {"AWS_ENDPOINT_URL", nullptr},
                    {"ZELKRA_STORE_REQUEST_TIMEOUT", "30s"}};
  // The random part gives each run a root of its own, so the first create below should meet no
  // older object.
  const StoreHandle handle = open_store_uri(
      fmt::format("s3://{}/uri/{}?ns=acme&endpoint={}&allow_http=true&region=us-east-1",
                  ts::kBucket, random_hex(4), *endpoint));
  EXPECT_EQ(handle.store->display(), "AmazonS3(zelkra-test)");
  const ObjectPath k = ObjectPath::from_text(handle.paths.root + "/acme/manifest/pointer/1");
  handle.store->put(k, "first", {PutMode::create()});
  // A create must not overwrite: the second put fails and the get still returns the first bytes.
  EXPECT_THROW(handle.store->put(k, "second", {PutMode::create()}), ObjectStoreError);
  EXPECT_EQ(handle.store->get(k).bytes, "first");
}

}  // namespace
}  // namespace zelkra::storage
