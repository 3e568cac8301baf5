// Azure Storage SharedKey authorisation of Blob service requests.
//
//   string to sign  VERB \n Content-Encoding \n Content-Language \n Content-Length ("" for 0)
//                   \n Content-MD5 \n Content-Type \n Date \n If-Modified-Since \n If-Match
//                   \n If-None-Match \n If-Unmodified-Since \n Range
//                   \n x-ms-* headers ("name:value\n", names lower-cased and sorted)
//                   "/" account path, then "\nname:value" per query parameter (names
//                   lower-cased and sorted, values decoded)
//   Authorization   "SharedKey " account ":" base64(HMAC-SHA256(decoded key, string to sign))
//
// Ranges travel in x-ms-range, so the Range line stays empty.
#pragma once

#include <string>
#include <string_view>

#include "zelkra/storage/cloud/http_transport.h"

namespace zelkra::storage {

std::string azure_string_to_sign(const HttpRequest& request, std::string_view account);

// Adds the Authorization header; `key` is the decoded account key.
void sign_azure_shared_key(HttpRequest& request, std::string_view account, std::string_view key);

// The account key of the storage emulator: ZELKRA_AZURE_EMULATOR_ACCOUNT_KEY, by default the
// development key that Azurite publishes for its account "devstoreaccount1".
std::string azure_emulator_account_key();
inline constexpr const char* kAzureEmulatorAccount = "devstoreaccount1";
inline constexpr const char* kAzureEmulatorEndpoint = "http://127.0.0.1:10000";

}  // namespace zelkra::storage
