// The cloud back ends are not part of this build yet: opening one reports NotImplemented,
// which open_store_uri turns into its Backend error.
#include "zelkra/storage/cloud_store_config.h"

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
  throw ObjectStoreError::not_implemented(cloud_provider_name(config.provider),
                                          "opening the store in this build");
}

}  // namespace zelkra::storage
