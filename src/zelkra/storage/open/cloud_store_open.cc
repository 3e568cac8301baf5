// Opening a cloud store: the provider's builder (cloud_store_builders.h). A failure is an
// ObjectStoreError, which open_store_uri turns into its Backend error.
#include "zelkra/storage/cloud/cloud_store_builders.h"
#include "zelkra/storage/cloud/cloud_store_config.h"

namespace zelkra::storage {

const char* cloud_provider_name(CloudProvider provider) noexcept {
  switch (provider) {
    case CloudProvider::S3:
      return "S3";
    case CloudProvider::Gcs:
      return "GCS";
    case CloudProvider::Azure:
      return "Azure";
  }
  return "cloud";
}

std::shared_ptr<ObjectStore> open_cloud_store(const CloudStoreConfig& config) {
  switch (config.provider) {
    case CloudProvider::S3:
      return open_s3_store(config);
    case CloudProvider::Gcs:
      return open_gcs_store(config);
    case CloudProvider::Azure:
      return open_azure_store(config);
  }
  throw ObjectStoreError::not_implemented(cloud_provider_name(config.provider),
                                          "opening the store");
}

}  // namespace zelkra::storage
