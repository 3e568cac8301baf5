// Google service-account credentials: the key file, the RS256-signed JSON Web Token that
// asserts the account, and its exchange for an OAuth access token (cached until shortly
// before it expires).
//
//   header   {"typ": "JWT", "alg": "RS256", "kid": <private_key_id>}
//   claims   {"iat": now, "exp": now + 3600, "iss": <client_email>, "aud": <token_uri>,
//             "scope": <scope>}
//   token    POST token_uri  grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=JWT
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "zelkra/storage/cloud/http_transport.h"

namespace zelkra::storage {

struct GcsServiceAccountKey {
  std::string client_email;
  std::string private_key;  // PEM
  std::string private_key_id;
  std::string token_uri = "https://oauth2.googleapis.com/token";
};

inline constexpr const char* kGcsReadWriteScope =
    "https://www.googleapis.com/auth/devstorage.read_write";

// Reads a key file's JSON. Throws ObjectStoreError (Generic) naming the missing field; the
// key itself never appears in the message.
GcsServiceAccountKey parse_service_account_key(std::string_view json);

// The signed assertion, "header.claims.signature" in base64url.
std::string service_account_jwt(const GcsServiceAccountKey& key, std::string_view scope,
                                std::chrono::system_clock::time_point now);

class GcsTokenSource {
 public:
  explicit GcsTokenSource(GcsServiceAccountKey key) : key_(std::move(key)) {}
  // A valid access token, fetched through `transport` when none is cached or it expires
  // within a minute. Throws ObjectStoreError.
  std::string access_token(const HttpTransport& transport);

 private:
  GcsServiceAccountKey key_;
  std::mutex mutex_;
  std::string token_;
  std::chrono::steady_clock::time_point expires_{};
};

}  // namespace zelkra::storage
