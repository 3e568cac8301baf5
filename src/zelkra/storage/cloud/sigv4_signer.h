// AWS Signature Version 4 for S3 requests, signed in the Authorization header.
//
//   canonical request  METHOD \n path \n sorted query \n headers \n signed names \n payload hash
//   string to sign     "AWS4-HMAC-SHA256" \n amz-date \n date/region/service/"aws4_request"
//                      \n hex(sha256(canonical request))
//   signing key        HMAC chain over "AWS4"+secret: date, region, service, "aws4_request"
//
// S3 paths are signed as sent (already percent-encoded once, never normalised). Every header
// of the request is signed; the signer adds host, x-amz-date, x-amz-content-sha256 and, with
// temporary credentials, x-amz-security-token.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "zelkra/storage/cloud/http_transport.h"

namespace zelkra::storage {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
};

// The intermediate texts of one signature, kept for tests.
struct SigV4Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string authorization;
};

// "YYYYMMDDTHHMMSSZ" in UTC.
std::string amz_date(std::chrono::system_clock::time_point when);

// Signs `request` in place for `region` and `service` ("s3") at `now`; `payload_hash` is the
// hex SHA-256 of the body (or "UNSIGNED-PAYLOAD").
SigV4Signature sign_sigv4(HttpRequest& request, const AwsCredentials& credentials,
                          std::string_view region, std::string_view service,
                          std::chrono::system_clock::time_point now, std::string_view payload_hash);

}  // namespace zelkra::storage
