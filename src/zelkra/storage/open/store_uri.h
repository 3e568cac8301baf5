// Store URIs: the five forms a namespace is opened by, parsed and validated here.
//
//   memory://<ns>                              a fresh, empty in-memory store on every open
//   file://<path>?ns=<ns>                      local-file store; file:///abs or file://./rel
//   s3://<bucket>[/<prefix>]?ns=<ns>           query: region, endpoint, allow_http
//   gs://<bucket>[/<prefix>]?ns=<ns>           query: service_account
//   az://<account>/<container>[/<prefix>]?ns=<ns>   query: endpoint, allow_http, use_emulator
//
// "namespace" may replace "ns"; a cloud URI without a prefix uses the root "tenants". Checks
// run in this order and the first failure is reported: scheme, URI shape, host and container,
// namespace presence, namespace validity, then opening the back end.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "zelkra/storage/cloud/cloud_store_config.h"
#include "zelkra/storage/object_store/store_handle.h"

namespace zelkra::storage {

// Checks a namespace name: 1 to 63 bytes of a-z, 0-9 and '-', starting with a-z or 0-9.
// Returns a copy or throws core::CoreError (InvalidId) naming the first broken rule.
std::string validate_namespace(std::string_view name);

struct MemoryStoreUri {
  std::string namespace_;
};

struct LocalStoreUri {
  std::string path;  // as written: not percent-decoded, relative to the working directory
  std::string namespace_;
};

struct CloudStoreUri {
  CloudStoreConfig config;  // without the environment settings (request timeout, retries)
  std::string root;         // prefix trimmed of '/', or "tenants"
  std::string namespace_;
};

using ParsedStoreUri = std::variant<MemoryStoreUri, LocalStoreUri, CloudStoreUri>;

// Everything but opening: throws StoreUriError for any failure up to namespace validity.
// Touches neither the file system nor the environment.
ParsedStoreUri parse_store_uri(std::string_view uri);

// The parsed cloud settings with ZELKRA_STORE_REQUEST_TIMEOUT and the retry settings of the
// environment added.
CloudStoreConfig cloud_store_config(const CloudStoreUri& parsed);

// Parses `uri` and opens its store; throws StoreUriError. Sends no request to a store: the
// only side effects are the directories of a local-file store and its registration in the
// process's local store registry.
StoreHandle open_store_uri(std::string_view uri);

}  // namespace zelkra::storage
