/*
 * Builds the settings of the S3, Google Cloud Storage and Azure stores from environment variables
 * and a CloudStoreConfig, then opens the stores with them. Each builder reads the environment
 * first and applies the config afterwards, so a value set in both places comes from the config.
 * Request timeout and retry settings come from the config alone and are applied last. That order
 * is what gives the config its precedence, so new settings need to keep to it.
 */
#include "zelkra/storage/cloud/cloud_store_builders.h"

#include <cstdlib>
#include <string>

namespace zelkra::storage {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to empty text counts as unset, so first_env() moves on to the next name and
  // defaults stay in place.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<std::string> first_env(std::initializer_list<const char*> names) {
  // Earlier names win, so the order of each caller's list is its precedence.
  for (const char* name : names) {
    if (auto v = env(name)) return v;
  }
  return std::nullopt;
}

std::optional<bool> env_switch(const char* name) {
  auto v = env(name);
  if (!v) return std::nullopt;
  // The cast to unsigned char is required: tolower() is undefined for negative values other than
  // EOF, which a plain char may hold.
  for (char& c : *v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Any other non-empty value, such as "off" or "2", is an explicit false and overrides the
  // default; nullopt is left for an unset variable.
  return *v == "1" || *v == "true" || *v == "yes";
}

// Steps 4 and 5, common to every provider.
void apply_http_and_retry(const CloudStoreConfig& config, HttpSettings& http, RetryPolicy& retry) {
  if (config.request_timeout) http.request_timeout = *config.request_timeout;
  // Replaces the whole policy; without a retry config that means the defaults of RetryPolicy.
  retry = retry_policy(config.retry);
}

}  // namespace

RetryPolicy retry_policy(const std::optional<StoreRetryConfig>& retry) {
  RetryPolicy policy;
  if (retry) {
    policy.max_retries = retry->max_retries;
    policy.retry_timeout = retry->retry_timeout;
    policy.initial_backoff = retry->backoff.initial;
    policy.max_backoff = retry->backoff.max;
    policy.backoff_base = retry->backoff.base;
  }
  return policy;
}

S3StoreConfig s3_store_config(const CloudStoreConfig& config) {
  S3StoreConfig out;
  auto key_id = env("AWS_ACCESS_KEY_ID");
  auto secret = env("AWS_SECRET_ACCESS_KEY");
  // Half a key pair is ignored. The session token is optional and is read just when both halves
  // are present.
  if (key_id && secret) {
    out.credentials = AwsCredentials{*key_id, *secret, env("AWS_SESSION_TOKEN")};
  }
  if (auto region = first_env({"AWS_REGION", "AWS_DEFAULT_REGION"})) out.region = *region;
  out.endpoint = first_env({"AWS_ENDPOINT", "AWS_ENDPOINT_URL"});
  if (auto allow = env_switch("AWS_ALLOW_HTTP")) out.http.allow_http = *allow;
  if (auto virtual_hosted = env_switch("AWS_VIRTUAL_HOSTED_STYLE_REQUEST")) {
    out.virtual_hosted_style = *virtual_hosted;
  }

  out.bucket = config.bucket;

  if (config.region) out.region = *config.region;
  if (config.endpoint) out.endpoint = *config.endpoint;
  // Tests whether the option is present, not whether it is true, so a config value of false can
  // turn off what the environment turned on.
  if (config.allow_http) out.http.allow_http = *config.allow_http;

  apply_http_and_retry(config, out.http, out.retry);
  return out;
}

GcsStoreConfig gcs_store_config(const CloudStoreConfig& config) {
  GcsStoreConfig out;
  out.service_account_path = first_env({"GOOGLE_SERVICE_ACCOUNT", "GOOGLE_SERVICE_ACCOUNT_PATH",
                                        "SERVICE_ACCOUNT", "GOOGLE_APPLICATION_CREDENTIALS"});
  out.service_account_key = env("GOOGLE_SERVICE_ACCOUNT_KEY");
  out.endpoint = env("GOOGLE_STORAGE_ENDPOINT");
  if (auto allow = env_switch("GOOGLE_ALLOW_HTTP")) out.http.allow_http = *allow;

  out.bucket = config.bucket;

  if (config.service_account) {
    // The URI names a key file: it replaces any key the environment gave.
    out.service_account_path = *config.service_account;
    // Dropping the key leaves one source of credentials, so an inline key from the environment
    // cannot compete with the named file.
    out.service_account_key.reset();
  }

  apply_http_and_retry(config, out.http, out.retry);
  return out;
}

AzureStoreConfig azure_store_config(const CloudStoreConfig& config) {
  AzureStoreConfig out;
  out.access_key = first_env({"AZURE_STORAGE_ACCOUNT_KEY", "AZURE_STORAGE_ACCESS_KEY"});
  out.sas_token = env("AZURE_STORAGE_SAS_TOKEN");
  out.endpoint = env("AZURE_STORAGE_ENDPOINT");
  if (auto emulator = env_switch("AZURE_STORAGE_USE_EMULATOR")) out.use_emulator = *emulator;
  if (auto allow = env_switch("AZURE_ALLOW_HTTP")) out.http.allow_http = *allow;

  // For Azure the config's `bucket` field carries the storage account, and the container has a
  // field of its own.
  out.account = config.bucket;
  out.container = config.container;

  if (config.endpoint) out.endpoint = *config.endpoint;
  if (config.allow_http) out.http.allow_http = *config.allow_http;
  if (config.use_emulator) out.use_emulator = *config.use_emulator;

  apply_http_and_retry(config, out.http, out.retry);
  return out;
}

std::shared_ptr<ObjectStore> open_s3_store(const CloudStoreConfig& config) {
  return make_s3_store(s3_store_config(config));
}

std::shared_ptr<ObjectStore> open_gcs_store(const CloudStoreConfig& config) {
  return make_gcs_store(gcs_store_config(config));
}

std::shared_ptr<ObjectStore> open_azure_store(const CloudStoreConfig& config) {
  return make_azure_store(azure_store_config(config));
}

}  // namespace zelkra::storage
