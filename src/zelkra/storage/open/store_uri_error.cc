#include "zelkra/storage/open/store_uri_error.h"

#include <fmt/format.h>

#include "zelkra/core/debug_text.h"

namespace zelkra::storage {

using core::debug_quote;

StoreUriError StoreUriError::unsupported_scheme(std::string uri) {
  StoreUriError e(Kind::UnsupportedScheme,
                  fmt::format("unsupported URI scheme '{}'. Supported: `memory://<ns>`, "
                              "`file:///abs?ns=<ns>`, `s3://<bucket>[/<prefix>]?ns=<ns>`, "
                              "`gs://<bucket>?ns=<ns>`, `az://<account>/<container>?ns=<ns>`",
                              uri));
  e.uri_ = std::move(uri);
  return e;
}

StoreUriError StoreUriError::invalid_uri(std::string uri, std::string reason) {
  StoreUriError e(Kind::InvalidUri, fmt::format("invalid URI '{}': {}", uri, reason));
  e.uri_ = std::move(uri);
  e.reason_ = std::move(reason);
  return e;
}

StoreUriError StoreUriError::missing_parameter(const char* parameter, std::string uri) {
  StoreUriError e(Kind::MissingParameter,
                  fmt::format("URI '{}' is missing required parameter: {}", uri, parameter));
  e.uri_ = std::move(uri);
  e.reason_ = parameter;
  return e;
}

StoreUriError StoreUriError::bad_namespace(std::string namespace_name, std::string reason) {
  StoreUriError e(Kind::BadNamespace,
                  fmt::format("bad namespace '{}': {}", namespace_name, reason));
  e.namespace_ = std::move(namespace_name);
  e.reason_ = std::move(reason);
  return e;
}

StoreUriError StoreUriError::backend(ObjectStoreError error, std::string uri) {
  StoreUriError e(Kind::Backend,
                  fmt::format("failed to open backend for '{}': {}", uri, error.what()));
  e.uri_ = std::move(uri);
  e.backend_ = std::move(error);
  return e;
}

std::string StoreUriError::debug() const {
  switch (kind_) {
    case Kind::UnsupportedScheme:
      return fmt::format("UnsupportedScheme {{ uri: {} }}", debug_quote(uri_));
    case Kind::InvalidUri:
      return fmt::format("InvalidUri {{ uri: {}, reason: {} }}", debug_quote(uri_),
                         debug_quote(reason_));
    case Kind::MissingParameter:
      return fmt::format("MissingParameter {{ param: {}, uri: {} }}", debug_quote(reason_),
                         debug_quote(uri_));
    case Kind::BadNamespace:
      return fmt::format("BadNamespace {{ ns: {}, reason: {} }}", debug_quote(namespace_),
                         debug_quote(reason_));
    case Kind::Backend:
      return fmt::format("Backend {{ error: {}, uri: {} }}", backend_->debug(), debug_quote(uri_));
  }
  return {};
}

}  // namespace zelkra::storage
