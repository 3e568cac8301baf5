// StoreUriError: why a store URI could not be opened. The URI is always the whole input text.
//
//   # Kind               carries              text
//   0 UnsupportedScheme  uri                  "unsupported URI scheme '{uri}'. Supported: ..."
//   1 InvalidUri         uri, reason          "invalid URI '{uri}': {reason}"
//   2 MissingParameter   parameter, uri       "URI '{uri}' is missing required parameter:
//   {parameter}" 3 BadNamespace       namespace, reason    "bad namespace '{namespace}': {reason}"
//   4 Backend            error, uri           "failed to open backend for '{uri}': {error}"
//
// The Python constructor raises Backend as RuntimeError and the others as ValueError.
//
// Credentials never reach the text: user info in the authority of a URI (other than file://
// and memory://) and in an endpoint or other URL given as a query value is shown as "***".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelkra/core/errors/error.h"
#include "zelkra/storage/object_store/object_store_error.h"

namespace zelkra::storage {

// `uri` as errors show it: the whole text, with its user info replaced by "***".
std::string redacted_store_uri(std::string_view uri);

class StoreUriError : public Error {
 public:
  enum class Kind : uint8_t {
    UnsupportedScheme,
    InvalidUri,
    MissingParameter,
    BadNamespace,
    Backend
  };

  static StoreUriError unsupported_scheme(std::string uri);
  static StoreUriError invalid_uri(std::string uri, std::string reason);
  static StoreUriError missing_parameter(const char* parameter, std::string uri);
  static StoreUriError bad_namespace(std::string namespace_name, std::string reason);
  static StoreUriError backend(ObjectStoreError error, std::string uri);

  Kind kind() const noexcept { return kind_; }
  // The URI as redacted_store_uri shows it.
  const std::string& uri() const noexcept { return uri_; }
  // InvalidUri and BadNamespace: the reason; MissingParameter: the parameter; BadNamespace
  // keeps the namespace in namespace_name().
  const std::string& reason() const noexcept { return reason_; }
  const std::string& namespace_name() const noexcept { return namespace_; }
  // Backend: the store's error.
  const std::optional<ObjectStoreError>& backend_error() const noexcept { return backend_; }

  std::string debug() const override;

 private:
  StoreUriError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}

  Kind kind_;
  std::string uri_;
  std::string reason_;
  std::string namespace_;
  std::optional<ObjectStoreError> backend_;
};

}  // namespace zelkra::storage
