#include "zelkra/storage/cloud/gcs_credentials.h"

#include <fmt/format.h>

#include "zelkra/core/codec/base64.h"
#include "zelkra/core/json/json_writer.h"
#include "zelkra/storage/cloud/cloud_response.h"
#include "zelkra/storage/cloud/request_crypto.h"
#include "zelkra/storage/object_store/object_store_error.h"

namespace zelkra::storage {
namespace {

constexpr const char* kGcsCredentialsStore = "GCS";

std::string json_string(std::string_view text) {
  std::string out;
  core::append_json_string(out, text);
  return out;
}

}  // namespace

GcsServiceAccountKey parse_service_account_key(std::string_view json) {
  const auto doc = read_json_body(json);
  if (!doc || !std::holds_alternative<core::JsonValue::Object>(doc->data)) {
    throw ObjectStoreError::generic(kGcsCredentialsStore,
                                    "the service-account key is not a JSON object");
  }
  GcsServiceAccountKey key;
  key.client_email = json_member_text(*doc, "client_email");
  key.private_key = json_member_text(*doc, "private_key");
  key.private_key_id = json_member_text(*doc, "private_key_id");
  if (std::string uri = json_member_text(*doc, "token_uri"); !uri.empty()) {
    key.token_uri = std::move(uri);
  }
  for (const auto& [field, value] :
       {std::pair{"client_email", &key.client_email}, std::pair{"private_key", &key.private_key}}) {
    if (value->empty()) {
      throw ObjectStoreError::generic(kGcsCredentialsStore,
                                      fmt::format("the service-account key has no \"{}\"", field));
    }
  }
  return key;
}

std::string service_account_jwt(const GcsServiceAccountKey& key, std::string_view scope,
                                std::chrono::system_clock::time_point now) {
  const int64_t iat =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Laid out as google-auth writes them (", " and ": " between items), so that our tokens equal
  // its tokens byte for byte.
  std::string header = R"({"typ": "JWT", "alg": "RS256")";
  if (!key.private_key_id.empty()) header += ", \"kid\": " + json_string(key.private_key_id);
  header += "}";
  const std::string claims =
      fmt::format(R"({{"iat": {}, "exp": {}, "iss": {}, "aud": {}, "scope": {}}})", iat, iat + 3600,
                  json_string(key.client_email), json_string(key.token_uri), json_string(scope));
  const std::string signing_input =
      core::base64url_encode(header) + "." + core::base64url_encode(claims);
  std::string signature;
  try {
    signature = rs256_sign(key.private_key, signing_input);
  } catch (const std::runtime_error& e) {
    throw ObjectStoreError::generic(kGcsCredentialsStore,
                                    fmt::format("service-account key: {}", e.what()));
  }
  return signing_input + "." + core::base64url_encode(signature);
}

std::string GcsTokenSource::access_token(const HttpTransport& transport) {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (!token_.empty() && now + std::chrono::minutes(1) < expires_) return token_;

  const std::string assertion =
      service_account_jwt(key_, kGcsReadWriteScope, std::chrono::system_clock::now());
  const std::string body =
      "grant_type=" + uri_encode("urn:ietf:params:oauth:grant-type:jwt-bearer", false) +
      "&assertion=" + assertion;
  HttpRequest request;
  request.method = "POST";
  request.url = key_.token_uri;
  request.set_header("Content-Type", "application/x-www-form-urlencoded");
  request.body = body;
  const HttpResponse response = transport.send(request);
  const auto doc = read_json_body(response.body);
  if (!response.ok() || !doc) {
    // The body of a refused grant names the reason ("invalid_grant"), never the key.
    const std::string reason = doc ? json_member_text(*doc, "error") : "";
    throw ObjectStoreError::unauthenticated(
        kGcsCredentialsStore, "",
        fmt::format("{} returned HTTP {}{}", request.describe(), response.status,
                    reason.empty() ? "" : ": " + reason));
  }
  token_ = json_member_text(*doc, "access_token");
  const uint64_t lifetime = parse_u64(json_member_text(*doc, "expires_in")).value_or(3600);
  expires_ = now + std::chrono::seconds(lifetime);
  if (token_.empty()) {
    throw ObjectStoreError::unauthenticated(
        kGcsCredentialsStore, "", fmt::format("{} returned no access token", request.describe()));
  }
  return token_;
}

}  // namespace zelkra::storage
