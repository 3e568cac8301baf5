/*
 * Builds the text that Azure's SharedKey scheme signs and puts its HMAC into the Authorization
 * header. The service rebuilds the same text from the request it receives, so a single differing
 * byte gets the request refused. Signing must therefore come after the last change to the signed
 * headers, query, URL or body.
 */
#include "zelkra/storage/cloud/azure_shared_key.h"

#include <algorithm>
#include <cstdlib>

#include "zelkra/core/codec/base64.h"
#include "zelkra/storage/cloud/request_crypto.h"

namespace zelkra::storage {

std::string azure_string_to_sign(const HttpRequest& request, std::string_view account) {
  // A missing header gives an empty string, so its line is still written and the later ones keep
  // their places.
  auto header = [&](std::string_view name) {
    return std::string(request.header(name).value_or(""));
  };
  std::string content_length = header("Content-Length");
  // Without an explicit header the length comes from the body: 11 bytes give "11", and an empty
  // body leaves the line blank.
  if (content_length.empty() && !request.body.empty()) {
    content_length = std::to_string(request.body.size());
  }
  if (content_length == "0") content_length.clear();

  std::string out = request.method + "\n";
  out += header("Content-Encoding") + "\n";
  out += header("Content-Language") + "\n";
  out += content_length + "\n";
  out += header("Content-MD5") + "\n";
  out += header("Content-Type") + "\n";
  out += header("Date") + "\n";
  out += header("If-Modified-Since") + "\n";
  out += header("If-Match") + "\n";
  out += header("If-None-Match") + "\n";
  out += header("If-Unmodified-Since") + "\n";
  out += header("Range") + "\n";

  std::vector<std::pair<std::string, std::string>> ms;
  for (const auto& [n, v] : request.headers) {
    std::string name = ascii_lower(n);
    if (name.starts_with("x-ms-")) ms.emplace_back(std::move(name), v);
  }
  // Sorted after lower-casing, since upper-case letters would otherwise sort ahead of lower-case
  // ones.
  std::sort(ms.begin(), ms.end());
  for (const auto& [n, v] : ms) out += n + ":" + v + "\n";

  // On the emulator the URL path already starts with the account, so it appears twice:
  // "/devstoreaccount1/devstoreaccount1/c/x".
  out += "/";
  out += account;
  out += url_path(request.url);
  std::vector<std::pair<std::string, std::string>> query;
  for (const auto& [n, v] : request.query) query.emplace_back(ascii_lower(n), v);
  std::sort(query.begin(), query.end());
  // A listing request ends in "\ncomp:list\nmaxresults:5000\nrestype:container".
  for (const auto& [n, v] : query) out += "\n" + n + ":" + v;
  return out;
}

// Authorization is not part of the signed text, so signing a request again is not affected by an
// earlier signature.
void sign_azure_shared_key(HttpRequest& request, std::string_view account, std::string_view key) {
  const std::string signature =
      core::base64_encode(hmac_sha256(key, azure_string_to_sign(request, account)));
  request.set_header("Authorization", "SharedKey " + std::string(account) + ":" + signature);
}

std::string azure_emulator_account_key() {
  // A variable that is set but empty counts as not set.
  if (const char* v = std::getenv("ZELKRA_AZURE_EMULATOR_ACCOUNT_KEY"); v != nullptr && *v) {
    return v;
  }
  return "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
}

}  // namespace zelkra::storage
