#include "zelkra/storage/cloud/cloud_store_builders.h"

#include <gtest/gtest.h>

#include "zelkra/storage/cloud/azure_shared_key.h"
#include "zelkra/storage/open/store_uri.h"
#include "zelkra/storage/testing/cloud_test_servers.h"

namespace zelkra::storage {
namespace {

using testing_servers::ScopedEnv;

CloudStoreConfig parsed(std::string_view uri) {
  return cloud_store_config(std::get<CloudStoreUri>(parse_store_uri(uri)));
}

TEST(CloudStoreBuilders, S3QuerySettingsOverrideTheEnvironment) {
  ScopedEnv env{{"AWS_ACCESS_KEY_ID", "AKID"},
                {"AWS_SECRET_ACCESS_KEY", "secret"},
                {"AWS_SESSION_TOKEN", nullptr},
                {"AWS_REGION", "eu-west-1"},
                {"AWS_DEFAULT_REGION", nullptr},
                {"AWS_ENDPOINT", "http://env:1"},
                {"AWS_ENDPOINT_URL", nullptr},
                {"AWS_ALLOW_HTTP", "true"},
                {"AWS_VIRTUAL_HOSTED_STYLE_REQUEST", nullptr},
                {"ZELKRA_STORE_REQUEST_TIMEOUT", nullptr},
                {"ZELKRA_STORE_MAX_RETRIES", nullptr},
                {"ZELKRA_STORE_RETRY_TIMEOUT", nullptr}};
  S3StoreConfig from_env = s3_store_config(parsed("s3://bkt?ns=a"));
  EXPECT_EQ(from_env.bucket, "bkt");
  EXPECT_EQ(from_env.region, "eu-west-1");
  EXPECT_EQ(from_env.endpoint, "http://env:1");
  EXPECT_TRUE(from_env.http.allow_http);
  ASSERT_TRUE(from_env.credentials);
  EXPECT_EQ(from_env.credentials->access_key_id, "AKID");
  EXPECT_FALSE(from_env.credentials->session_token);

  const S3StoreConfig from_query = s3_store_config(
      parsed("s3://bkt/p?ns=a&region=us-west-2&endpoint=http://query:2&allow_http=0"));
  EXPECT_EQ(from_query.region, "us-west-2");
  EXPECT_EQ(from_query.endpoint, "http://query:2");
  EXPECT_FALSE(from_query.http.allow_http);
}

TEST(CloudStoreBuilders, RequestTimeoutAndRetriesComeLast) {
  ScopedEnv env{{"AWS_ALLOW_HTTP", nullptr},
                {"ZELKRA_STORE_REQUEST_TIMEOUT", "250ms"},
                {"ZELKRA_STORE_MAX_RETRIES", "3"},
                {"ZELKRA_STORE_RETRY_TIMEOUT", nullptr}};
  // The timeout leaves the other HTTP settings (allow_http among them) as they were.
  const S3StoreConfig s3 = s3_store_config(parsed("s3://b?ns=a&allow_http=true"));
  EXPECT_TRUE(s3.http.allow_http);
  EXPECT_EQ(s3.http.request_timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(s3.retry.max_retries, 3u);
  EXPECT_EQ(s3.retry.retry_timeout, std::chrono::seconds(180));
  EXPECT_EQ(s3.retry.initial_backoff, std::chrono::milliseconds(100));
  EXPECT_EQ(s3.retry.max_backoff, std::chrono::seconds(15));
  EXPECT_EQ(s3.retry.backoff_base, 2.0);

  const GcsStoreConfig gcs = gcs_store_config(parsed("gs://b?ns=a"));
  EXPECT_EQ(gcs.http.request_timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(gcs.retry.max_retries, 3u);

  // Without retry settings in the environment the store's own defaults apply (the same).
  ScopedEnv no_retries{{"ZELKRA_STORE_MAX_RETRIES", "many"},
                       {"ZELKRA_STORE_REQUEST_TIMEOUT", nullptr}};
  const AzureStoreConfig azure = azure_store_config(parsed("az://acct/c?ns=a"));
  EXPECT_EQ(azure.retry.max_retries, 10u);
  EXPECT_EQ(azure.retry.retry_timeout, std::chrono::seconds(180));
  EXPECT_EQ(azure.http.request_timeout, HttpSettings{}.request_timeout);
}

TEST(CloudStoreBuilders, GcsServiceAccountOfTheUriReplacesTheEnvironment) {
  ScopedEnv env{{"GOOGLE_SERVICE_ACCOUNT", nullptr},
                {"GOOGLE_SERVICE_ACCOUNT_PATH", nullptr},
                {"SERVICE_ACCOUNT", "/env/key.json"},
                {"GOOGLE_APPLICATION_CREDENTIALS", nullptr},
                {"GOOGLE_SERVICE_ACCOUNT_KEY", "{}"},
                {"GOOGLE_STORAGE_ENDPOINT", "http://127.0.0.1:4443"},
                {"GOOGLE_ALLOW_HTTP", "1"}};
  const GcsStoreConfig from_env = gcs_store_config(parsed("gs://bkt?ns=a"));
  EXPECT_EQ(from_env.bucket, "bkt");
  EXPECT_EQ(from_env.service_account_path, "/env/key.json");
  EXPECT_EQ(from_env.service_account_key, "{}");
  EXPECT_EQ(from_env.endpoint, "http://127.0.0.1:4443");
  EXPECT_TRUE(from_env.http.allow_http);
  const GcsStoreConfig from_query =
      gcs_store_config(parsed("gs://bkt?ns=a&service_account=/uri/key.json"));
  EXPECT_EQ(from_query.service_account_path, "/uri/key.json");
  EXPECT_FALSE(from_query.service_account_key);
}

TEST(CloudStoreBuilders, AzureEmulatorKeyIsASetting) {
  ScopedEnv env{
      {"AZURE_STORAGE_ACCOUNT_KEY", nullptr},        {"AZURE_STORAGE_ACCESS_KEY", nullptr},
      {"AZURE_STORAGE_SAS_TOKEN", nullptr},          {"AZURE_STORAGE_ENDPOINT", nullptr},
      {"AZURE_STORAGE_USE_EMULATOR", nullptr},       {"AZURE_ALLOW_HTTP", nullptr},
      {"ZELKRA_AZURE_EMULATOR_ACCOUNT_KEY", nullptr}};
  const AzureStoreConfig config =
      azure_store_config(parsed("az://devstoreaccount1/c/sub?ns=a&use_emulator=true"));
  EXPECT_EQ(config.account, "devstoreaccount1");
  EXPECT_EQ(config.container, "c");
  EXPECT_TRUE(config.use_emulator);
  EXPECT_FALSE(config.access_key);  // the builder supplies the emulator key
  const std::string published = azure_emulator_account_key();
  EXPECT_EQ(published.size(), 88u);
  ScopedEnv other{{"ZELKRA_AZURE_EMULATOR_ACCOUNT_KEY", "b3RoZXI="}};
  EXPECT_EQ(azure_emulator_account_key(), "b3RoZXI=");
  EXPECT_FALSE(azure_store_config(parsed("az://acct/c?ns=a&use_emulator=TRUE")).use_emulator);
}

}  // namespace
}  // namespace zelkra::storage
