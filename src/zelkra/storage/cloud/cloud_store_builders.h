// The builders of the cloud stores, configured in the fixed order of store opening:
//   1. the provider's environment variables,
//   2. the bucket (or account and container) of the URI,
//   3. the query settings the URI gave,
//   4. the request timeout (ZELKRA_STORE_REQUEST_TIMEOUT; other HTTP settings unchanged),
//   5. the retry settings (the defaults below when the environment gives none).
//
// Environment variables read:
//   S3     AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN, AWS_REGION
//          (else AWS_DEFAULT_REGION), AWS_ENDPOINT (else AWS_ENDPOINT_URL), AWS_ALLOW_HTTP,
//          AWS_VIRTUAL_HOSTED_STYLE_REQUEST
//   GCS    GOOGLE_SERVICE_ACCOUNT, GOOGLE_SERVICE_ACCOUNT_PATH, SERVICE_ACCOUNT,
//          GOOGLE_APPLICATION_CREDENTIALS (key file paths, the first set wins),
//          GOOGLE_SERVICE_ACCOUNT_KEY (the key JSON), GOOGLE_STORAGE_ENDPOINT, GOOGLE_ALLOW_HTTP
//   Azure  AZURE_STORAGE_ACCOUNT_KEY (else AZURE_STORAGE_ACCESS_KEY), AZURE_STORAGE_SAS_TOKEN,
//          AZURE_STORAGE_ENDPOINT, AZURE_STORAGE_USE_EMULATOR, AZURE_ALLOW_HTTP
// Switches are on for "1", "true" or "yes" (any case).
#pragma once

#include <memory>

#include "zelkra/storage/cloud/azure_blob_object_store.h"
#include "zelkra/storage/cloud/cloud_store_config.h"
#include "zelkra/storage/cloud/gcs_object_store.h"
#include "zelkra/storage/cloud/s3_object_store.h"

namespace zelkra::storage {

// The retry settings a store runs with: `retry` when given, else 10 retries within 180 s,
// backoff from 100 ms doubling up to 15 s.
RetryPolicy retry_policy(const std::optional<StoreRetryConfig>& retry);

S3StoreConfig s3_store_config(const CloudStoreConfig& config);
GcsStoreConfig gcs_store_config(const CloudStoreConfig& config);
AzureStoreConfig azure_store_config(const CloudStoreConfig& config);

std::shared_ptr<ObjectStore> open_s3_store(const CloudStoreConfig& config);
std::shared_ptr<ObjectStore> open_gcs_store(const CloudStoreConfig& config);
std::shared_ptr<ObjectStore> open_azure_store(const CloudStoreConfig& config);

}  // namespace zelkra::storage
