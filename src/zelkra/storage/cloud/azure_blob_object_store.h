// The Azure Blob back end: our own client over the shared HTTP layer, authorised with
// SharedKey (account key) or a SAS token, or anonymous when neither is given.
//
//   put Create   Put Blob with "If-None-Match: *"    (409 or 412: AlreadyExists)
//   put Update   Put Blob with "If-Match: <etag>"    (412, or 404 when missing: Precondition)
//   get          Get Blob with x-ms-range / If-Match / If-None-Match / versionid
//   list         List Blobs, following NextMarker, `list_page_size` blobs a page
//   multipart    Put Block per part, Put Block List to complete; an abort leaves the
//                uncommitted blocks to the service, which discards them
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "zelkra/storage/cloud/http_transport.h"
#include "zelkra/storage/object_store/object_store.h"

namespace zelkra::storage {

struct AzureStoreConfig {
  std::string account;
  std::string container;
  std::optional<std::string> access_key;  // base64, as the portal shows it
  std::optional<std::string> sas_token;   // query text, with or without a leading '?'
  // Blob service URL; https://<account>.blob.core.windows.net when absent. With the emulator
  // the account is the first path segment below it (default http://127.0.0.1:10000).
  std::optional<std::string> endpoint;
  // The storage emulator: plain HTTP, path-style URLs, and its development key unless a key
  // or SAS token is given.
  bool use_emulator = false;
  HttpSettings http;
  RetryPolicy retry;
  uint32_t list_page_size = 5000;
};

// Checks the configuration and builds the store; sends no request. Throws ObjectStoreError
// (Generic) on a bad configuration (never quoting the key).
std::shared_ptr<ObjectStore> make_azure_store(AzureStoreConfig config);

}  // namespace zelkra::storage
