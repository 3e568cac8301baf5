// The S3 back end: our own client over the shared HTTP layer, signed with SigV4.
//
//   put Create   PUT with "If-None-Match: *"      (412 or 409: AlreadyExists)
//   put Update   PUT with "If-Match: <etag>"      (412, or 404 for a missing object: Precondition)
//   get          GET with Range / If-Match / If-None-Match / versionId
//   list         ListObjectsV2, following continuation tokens, `list_page_size` keys a page
//   multipart    CreateMultipartUpload, UploadPart, CompleteMultipartUpload, AbortMultipartUpload
//
// S3 ETags are content digests: writing the same bytes again keeps the ETag. A conditional
// update therefore cannot tell an object from a rewrite with identical bytes; both hold the
// same content, so no update is lost.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "zelkra/storage/cloud/http_transport.h"
#include "zelkra/storage/cloud/sigv4_signer.h"
#include "zelkra/storage/object_store/object_store.h"

namespace zelkra::storage {

struct S3StoreConfig {
  std::string bucket;
  std::string region = "us-east-1";
  // Base URL of an S3-compatible service ("http://127.0.0.1:9000"); AWS when absent.
  std::optional<std::string> endpoint;
  // bucket.host/key instead of host/bucket/key.
  bool virtual_hosted_style = false;
  // Requests are sent unsigned when absent.
  std::optional<AwsCredentials> credentials;
  HttpSettings http;
  RetryPolicy retry;
  uint32_t list_page_size = 1000;
};

// Checks the configuration (a bucket, plain HTTP only when allowed) and builds the store;
// sends no request. Throws ObjectStoreError (Generic) on a bad configuration.
std::shared_ptr<ObjectStore> make_s3_store(S3StoreConfig config);

}  // namespace zelkra::storage
