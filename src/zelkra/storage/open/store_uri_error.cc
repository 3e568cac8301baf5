#include "zelkra/storage/open/store_uri_error.h"

#include <fmt/format.h>

#include <algorithm>

#include "zelkra/core/errors/debug_text.h"
#include "zelkra/storage/cloud/http_transport.h"
#include "zelkra/storage/open/url_parser.h"

namespace zelkra::storage {

using core::debug_quote;

namespace {

constexpr std::string_view kRedacted = "***";

// A query piece "key=value" with the user info of its value hidden, when the value is a URL
// (or the endpoint setting, which may be written without a scheme). Shown decoded.
std::string redacted_query_piece(std::string_view piece) {
  const size_t eq = piece.find('=');
  if (eq == std::string_view::npos) return std::string(piece);
  const auto pairs = parse_form_urlencoded(piece);
  if (pairs.size() != 1) return std::string(piece);
  const auto& [key, value] = pairs.front();
  if (key != "endpoint" && value.find("://") == std::string::npos) return std::string(piece);
  const auto user_info = find_url_user_info(value);
  if (!user_info) return std::string(piece);
  std::string shown = value;
  shown.replace(user_info->begin, user_info->end - user_info->begin, kRedacted);
  return fmt::format("{}={}", piece.substr(0, eq), shown);
}

}  // namespace

std::string redacted_store_uri(std::string_view uri) {
  const size_t question = uri.find('?');
  std::string out(uri.substr(0, question));
  // The path of a local URI and the namespace of a memory URI are taken as written: an '@'
  // there is a plain character.
  const bool local = uri.starts_with("file://") || uri.starts_with("memory://");
  if (!local) {
    // Only after "scheme://": "s3:x@y" has no authority.
    const auto user_info = find_url_user_info(out);
    if (user_info && user_info->begin > 0) {
      out.replace(user_info->begin, user_info->end - user_info->begin, kRedacted);
    }
  }
  if (question == std::string_view::npos) return out;
  // Pieces end at '&' and at '#', so a setting written after a fragment mark is covered too.
  std::string_view query = uri.substr(question);
  while (!query.empty()) {
    out += query.front();
    query.remove_prefix(1);
    const size_t end = std::min(query.find_first_of("&#"), query.size());
    out += redacted_query_piece(query.substr(0, end));
    query.remove_prefix(end);
  }
  return out;
}

StoreUriError StoreUriError::unsupported_scheme(std::string uri) {
  uri = redacted_store_uri(uri);
  StoreUriError e(Kind::UnsupportedScheme,
                  fmt::format("unsupported URI scheme '{}'. Supported: `memory://<ns>`, "
                              "`file:///abs?ns=<ns>`, `s3://<bucket>[/<prefix>]?ns=<ns>`, "
                              "`gs://<bucket>?ns=<ns>`, `az://<account>/<container>?ns=<ns>`",
                              uri));
  e.uri_ = std::move(uri);
  return e;
}

StoreUriError StoreUriError::invalid_uri(std::string uri, std::string reason) {
  uri = redacted_store_uri(uri);
  StoreUriError e(Kind::InvalidUri, fmt::format("invalid URI '{}': {}", uri, reason));
  e.uri_ = std::move(uri);
  e.reason_ = std::move(reason);
  return e;
}

StoreUriError StoreUriError::missing_parameter(const char* parameter, std::string uri) {
  uri = redacted_store_uri(uri);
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
  uri = redacted_store_uri(uri);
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
