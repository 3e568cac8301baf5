// The settings a cloud store (S3, Google Cloud Storage, Azure Blob) is opened with, as
// open_store_uri assembles them from the URI and the environment. The builder applies them in
// this order: first the provider's own environment variables (AWS_*; GOOGLE_* and
// SERVICE_ACCOUNT; AZURE_*), then the bucket (or account and container), then the query
// settings that were given, then the request timeout, then the retry settings (the client's
// own retry defaults when absent).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "zelkra/storage/object_store/object_store.h"
#include "zelkra/storage/object_store/store_env.h"

namespace zelkra::storage {

enum class CloudProvider { S3, Gcs, Azure };

struct CloudStoreConfig {
  CloudProvider provider = CloudProvider::S3;
  std::string bucket;     // S3 and GCS: the bucket; Azure: the storage account
  std::string container;  // Azure only

  // Query settings, present when the URI gave them (the last occurrence counts).
  std::optional<std::string> region;           // S3
  std::optional<std::string> endpoint;         // S3, Azure
  std::optional<bool> allow_http;              // S3, Azure
  std::optional<std::string> service_account;  // GCS: credentials path
  std::optional<bool> use_emulator;            // Azure

  // From ZELKRA_STORE_REQUEST_TIMEOUT; only the request timeout of the HTTP settings changes.
  std::optional<std::chrono::milliseconds> request_timeout;
  std::optional<StoreRetryConfig> retry;
};

// The provider's name as shown in errors: "S3", "GCS", "Azure".
const char* cloud_provider_name(CloudProvider provider) noexcept;

// Builds the store. Sends no request. Throws ObjectStoreError when the store cannot be built.
std::shared_ptr<ObjectStore> open_cloud_store(const CloudStoreConfig& config);

}  // namespace zelkra::storage
