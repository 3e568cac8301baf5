/*
 * Signs a request in place. The headers the signature must cover are set first, then query and
 * headers are encoded and sorted into the canonical request; its hash goes into the string to
 * sign, and the HMAC of that ends up in the authorization header. The order matters: a header
 * added after the canonical request is built would not be covered.
 */
#include "zelkra/storage/cloud/sigv4_signer.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "zelkra/storage/cloud/request_crypto.h"

namespace zelkra::storage {
namespace {

// Trims and folds runs of blanks into one, as the canonical header form requires.
std::string canonical_header_value(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A blank is only remembered here and written before the next other character, so blanks at
      // either end vanish: "  a \t b " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string amz_date(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

SigV4Signature sign_sigv4(HttpRequest& request, const AwsCredentials& credentials,
                          std::string_view region, std::string_view service,
                          std::chrono::system_clock::time_point now,
                          std::string_view payload_hash) {
  const std::string date_time = amz_date(now);
  // Cut from the same text as x-amz-date, so the day in the scope cannot differ from the header's,
  // even around midnight: 20240501T120000Z gives 20240501.
  const std::string date = date_time.substr(0, 8);
  request.set_header("host", url_authority(request.url));
  request.set_header("x-amz-date", date_time);
  request.set_header("x-amz-content-sha256", std::string(payload_hash));
  if (credentials.session_token) {
    request.set_header("x-amz-security-token", *credentials.session_token);
  }

  std::vector<std::pair<std::string, std::string>> query;
  // Encoding comes before sorting because the order is that of the encoded names; equal names are
  // ordered by value.
  for (const auto& [n, v] : request.query)
    query.emplace_back(uri_encode(n, false), uri_encode(v, false));
  std::sort(query.begin(), query.end());
  std::string canonical_query;
  for (const auto& [n, v] : query) {
    if (!canonical_query.empty()) canonical_query += '&';
    canonical_query += n + "=" + v;
  }

  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [n, v] : request.headers) {
    // A header left from an earlier signing is kept out, so signing the request again does not
    // cover the old signature.
    if (ascii_lower(n) == "authorization") continue;
    headers.emplace_back(ascii_lower(n), canonical_header_value(v));
  }
  std::sort(headers.begin(), headers.end());
  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [n, v] : headers) {
    // Each header line brings its own newline, so the one that follows in the format below leaves
    // an empty line before the signed names.
    canonical_headers += n + ":" + v + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += n;
  }

  SigV4Signature sig;
  sig.canonical_request =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, url_path(request.url), canonical_query,
                  canonical_headers, signed_headers, payload_hash);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
  sig.string_to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", date_time, scope,
                                   sha256_hex(sig.canonical_request));
  // Each HMAC result keys the next one as raw bytes; hex is used only for the final signature.
  std::string key = hmac_sha256("AWS4" + credentials.secret_access_key, date);
  key = hmac_sha256(key, region);
  key = hmac_sha256(key, service);
  key = hmac_sha256(key, "aws4_request");
  sig.authorization =
      fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                  credentials.access_key_id, scope, signed_headers,
                  hex_lower(hmac_sha256(key, sig.string_to_sign)));
  request.set_header("authorization", sig.authorization);
  return sig;
}

}  // namespace zelkra::storage
