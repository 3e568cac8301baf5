// Our request signers checked against the cloud vendors' own SDKs: each golden below was
// produced once by the SDK named above its table, for the same request and time.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zelkra/core/codec/base64.h"
#include "zelkra/storage/cloud/azure_shared_key.h"
#include "zelkra/storage/cloud/gcs_credentials.h"
#include "zelkra/storage/cloud/request_crypto.h"
#include "zelkra/storage/cloud/sigv4_signer.h"
#include "zelkra/storage/testing/cloud_test_servers.h"

namespace zelkra::storage {
namespace {

// 2026-12-14T08:38:12Z
const auto kSigningTime = std::chrono::system_clock::time_point(std::chrono::seconds(1797237492));

HttpRequest request_from(std::string method, std::string_view url, HttpFields headers,
                         std::string_view body) {
  HttpRequest request;
  request.method = std::move(method);
  const size_t q = url.find('?');
  request.url = std::string(url.substr(0, q));
  // The goldens' URLs carry encoded queries; the request keeps them decoded.
  if (q != std::string_view::npos) {
    std::string_view query = url.substr(q + 1);
    while (!query.empty()) {
      const std::string_view piece = query.substr(0, query.find('&'));
      const size_t eq = piece.find('=');
      auto decode = [](std::string_view s) {
        std::string out;
        for (size_t i = 0; i < s.size(); ++i) {
          if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
          } else {
            out += s[i];
          }
        }
        return out;
      };
      request.query.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
      query.remove_prefix(std::min(query.size(), piece.size() + 1));
    }
  }
  request.headers = std::move(headers);
  request.body = body;
  return request;
}

TEST(RequestSigners, SigV4MatchesBotocore) {
  // botocore 1.43.11, S3SigV4Auth with payload signing, credentials
  // AKIDEXAMPLE / wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY.
  struct Case {
    const char* method;
    const char* url;
    HttpFields headers;
    const char* body;
    std::optional<std::string> token;
    const char* region;
    const char* signed_headers;
    const char* signature;
  };
  const Case cases[] = {
      {"GET",
       "http://127.0.0.1:9000/bucket/a/b%2Ec",
       {},
       "",
       std::nullopt,
       "us-east-1",
       "host;x-amz-content-sha256;x-amz-date",
       "425878b03f1532a7055f08307eaa8ae6dfc6a5982032f62e5c48b2eaab0ecaaa"},
      {"PUT",
       "https://s3.eu-west-1.amazonaws.com/bkt/dir/file%20name.bin",
       {{"If-None-Match", "*"}},
       "hello world",
       "tok/en+==",
       "eu-west-1",
       "host;if-none-match;x-amz-content-sha256;x-amz-date;x-amz-security-token",
       "d6ce5f7bd3880b7beacd10a035e74cbb9cae0bbe10cb7dff024fa3c75c8eb372"},
      {"GET",
       "http://127.0.0.1:9000/"
       "bucket?list-type=2&max-keys=2&prefix=a%20b%2F&continuation-token=x%2By%3D",
       {{"Range", "bytes=0-9"}},
       "",
       std::nullopt,
       "us-east-1",
       "host;range;x-amz-content-sha256;x-amz-date",
       "f47eae6970981d8d36f6f44c31d06152d103122e5847c4396fddbb29da2a3c4e"},
      {"POST",
       "http://127.0.0.1:9000/bucket/k?uploads=",
       {},
       "",
       std::nullopt,
       "us-east-1",
       "host;x-amz-content-sha256;x-amz-date",
       "f3bf7f68c11ecb7b750c348a533c4d3a59a7fae4c10b178cb064033c321ad763"},
  };
  for (const Case& c : cases) {
    HttpRequest request = request_from(c.method, c.url, c.headers, c.body);
    const AwsCredentials credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                                     c.token};
    sign_sigv4(request, credentials, c.region, "s3", kSigningTime, sha256_hex(c.body));
    EXPECT_EQ(request.header("authorization"),
              fmt::format("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20261214/{}/s3/aws4_request, "
                          "SignedHeaders={}, Signature={}",
                          c.region, c.signed_headers, c.signature))
        << c.url;
  }
}

TEST(RequestSigners, SharedKeyMatchesAzureStorageBlob) {
  // azure-storage-blob 12.31.1 (azure-core 1.41.0), SharedKeyCredentialPolicy for the
  // emulator account, x-ms-date "Mon, 14 Dec 2026 08:38:12 GMT", x-ms-version 2021-08-06.
  struct Case {
    const char* method;
    const char* url;
    HttpFields headers;
    const char* body;
    const char* signature;
  };
  const Case cases[] = {
      {"PUT",
       "http://127.0.0.1:10000/devstoreaccount1/c/dir/a%20b%2Bc",
       {{"x-ms-blob-type", "BlockBlob"}, {"If-None-Match", "*"}},
       "hello",
       "227+fOASAM6N1fXljxBVjp1JCC7owwI0+Uah6XjBVs8="},
      {"GET",
       "http://127.0.0.1:10000/devstoreaccount1/c/k",
       {{"x-ms-range", "bytes=0-9"}, {"If-Match", "\"0x8D\""}},
       "",
       "1hlPx/fk7tM8b2JhtXLgV1L51Pk2HCmgogfJiX5ee6Y="},
      {"GET",
       "http://127.0.0.1:10000/devstoreaccount1/"
       "c?restype=container&comp=list&prefix=a%20b%2F&maxresults=2&marker=M%2B1",
       {},
       "",
       "5XPPaDJJ2iydMOsexB2hHVJQ4/qrw+JIblfBioxkgTQ="},
      {"PUT",
       "http://127.0.0.1:10000/devstoreaccount1/c/k?comp=block&blockid=YWJj%2Bw%3D%3D",
       {},
       "abc",
       "T2n865EChOqeabtV/rfIsKetYpngcO5ni2uqesW6EDU="},
      {"PUT",
       "http://127.0.0.1:10000/devstoreaccount1/c/k",
       {{"x-ms-blob-type", "BlockBlob"}},
       "",
       "0HXYKANWmAuO83Sx4kR4/goeX8A40642N90P6AM+WCQ="},
  };
  testing_servers::ScopedEnv env{{"ZELKRA_AZURE_EMULATOR_ACCOUNT_KEY", nullptr}};
  const std::string key = core::base64_decode(azure_emulator_account_key());
  for (const Case& c : cases) {
    HttpRequest request = request_from(c.method, c.url, c.headers, c.body);
    request.set_header("x-ms-date", "Mon, 14 Dec 2026 08:38:12 GMT");
    request.set_header("x-ms-version", "2021-08-06");
    sign_azure_shared_key(request, "devstoreaccount1", key);
    EXPECT_EQ(request.header("Authorization"),
              std::string("SharedKey devstoreaccount1:") + c.signature)
        << c.url;
  }
}

TEST(RequestSigners, ServiceAccountJwtMatchesGoogleAuth) {
  // google-auth 2.63.5, service_account.Credentials._make_authorization_grant_assertion with
  // the scope devstorage.read_write at 2026-12-14T08:38:12Z, for this throw-away test key.
  const GcsServiceAccountKey key = parse_service_account_key(R"({
    "type": "service_account",
    "client_email": "zelkra-test@example-project.iam.gserviceaccount.com",
    "private_key_id": "0123456789abcdef",
    "token_uri": "https://oauth2.googleapis.com/token",
    "private_key": "-----BEGIN PRIVATE KEY-----\nMIICeAIBADANBgkqhkiG9w0BAQEFAASCAmIwggJeAgEAAoGBANnytUxgsSKiUgjf\npXct6yJ8XHXzFi7Qcn8kdKTibaNEWCjjepIS9igMjHlJlVeJ2vAQyRq0dthB9PAw\n8Tdw+3VA9NdDNhGISLU4kAzz2uvUPRGFiy1u/2c1aiP7NVPNXvYmpP94Y4MByRd4\nW6f/QjuW7DQcjXRQ8rGLllDNN4ErAgMBAAECgYEAkWW6j1aeNXXGdocE8woeKGaA\npGtkLB0BlVJzwqAP9nCcw8JmPdcKgtNET5HIYJrmBWudTgSAmGsABdEQyyTDi0yC\nivdltk+0BLfb22SpG83pJzAsPMdYS3hhBHs6JOC0XRigur7qj51CgCyNVdMez456\nHGsYcOKWlwKRDH4cf+kCQQD/lJ8HunqD5FsHEXPKLLiPudBCnoeq53ek0RYxS866\nzeInweM4kVavTiy2oHsd49IalOyHua6HljtfhqcYgLHdAkEA2k5GtP/5bMdN+Vm2\n1yEepSYkqYTGTPAA8H/G/aDj0vQFtXBtEnzFNJOPOeuMt6bfl2r3PUwKcJ2FthCL\n9cLCpwJAbi5HJNDKkmN2rqRic401/5gOZTnsqMvis2YEGDpjI/sv/Q3EBBX79dVQ\nx2aFzQvy/sym75gn2oH0lKj7DkAk7QJBAMEmWrcQeB4/pQTG1Ng4zIVwXyXBfTZb\nb2lalLSZIpnmIBrtkwO1c0JWgHXNrB5dvhyZnpEUc3Q6WzDAKSVToacCQQDENQ2e\nSQ6ToGO0sfUImoaFdt0/9KlyvwPtYVmFnLkLGZPDKMCiEB7Lbw/fvxClY4fUppCY\nB1HEoPns/quNXzQ3\n-----END PRIVATE KEY-----\n"
  })");
  EXPECT_EQ(
      service_account_jwt(key, kGcsReadWriteScope, kSigningTime),
      "eyJ0eXAiOiAiSldUIiwgImFsZyI6ICJSUzI1NiIsICJraWQiOiAiMDEyMzQ1Njc4OWFiY2RlZiJ9."
      "eyJpYXQiOiAxNzk3MjM3NDkyLCAiZXhwIjogMTc5NzI0MTA5MiwgImlzcyI6ICJ6ZWxrcmEtdGVzdEBleGFtcGxlLXB"
      "yb2plY3QuaWFtLmdzZXJ2aWNlYWNjb3VudC5jb20iLCAiYXVkIjogImh0dHBzOi8vb2F1dGgyLmdvb2dsZWFwaXMuY2"
      "9tL3Rva2VuIiwgInNjb3BlIjogImh0dHBzOi8vd3d3Lmdvb2dsZWFwaXMuY29tL2F1dGgvZGV2c3RvcmFnZS5yZWFkX"
      "3dyaXRlIn0."
      "QLS4qOtI2i2IC0Cu-CxxwC7Xk9Ifs_sjNwHM-dj5mfkP6tBdLqyoUMl9xVtTU-hm6rOZ1vyokD-"
      "WmDXAZfr0S48y89uzQEKbw-Is9HCt0lFOBp0dzcPax3Qvg0DCkoYPPRe_RthU6S1GmzaC6e2uPDW471U3gguhN73XRaM"
      "HJsg");
}

}  // namespace
}  // namespace zelkra::storage
