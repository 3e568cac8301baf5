// The Google Cloud Storage back end: our own client of the JSON API over the shared HTTP
// layer, authorised by a service account's OAuth token, or anonymous (an emulator) when no
// key is configured.
//
// ETags and versions are the object's generation number, which changes on every write:
//   put Create   media upload with ifGenerationMatch=0     (412: AlreadyExists)
//   put Update   media upload with ifGenerationMatch=<g>   (412: Precondition)
//   get          alt=media with Range, generation and ifGeneration(Not)Match; the generation
//                of the response is checked as well, so the conditions hold on servers that
//                ignore them for reads
//   list         objects.list, following nextPageToken, `list_page_size` objects a page
//   multipart    each part is an object below "_zelkra_uploads/<id>/"; completion composes
//                them (32 sources per compose, in rounds) into the key and deletes them;
//                abort deletes them
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "zelkra/storage/cloud/http_transport.h"
#include "zelkra/storage/object_store/object_store.h"

namespace zelkra::storage {

struct GcsStoreConfig {
  std::string bucket;
  std::optional<std::string> service_account_path;  // key file
  std::optional<std::string> service_account_key;   // key JSON itself
  // Base URL of the service ("http://127.0.0.1:4443"); https://storage.googleapis.com when
  // absent.
  std::optional<std::string> endpoint;
  HttpSettings http;
  RetryPolicy retry;
  uint32_t list_page_size = 1000;
};

// Reads the key (file) and builds the store; sends no request. Throws ObjectStoreError
// (Generic) on a bad configuration.
std::shared_ptr<ObjectStore> make_gcs_store(GcsStoreConfig config);

// The prefix below which multipart parts wait for their completion.
inline constexpr const char* kGcsUploadPrefix = "_zelkra_uploads";

}  // namespace zelkra::storage
