// Digests, MACs and RSA signatures used to sign cloud store requests, over OpenSSL's
// libcrypto (base64 is core/codec/base64.h). Keys and secrets pass through here as bytes and are
// never logged.
#pragma once

#include <string>
#include <string_view>

namespace zelkra::storage {

// Raw 32-byte SHA-256 digest, and its lower-case hexadecimal text.
std::string sha256(std::string_view data);
std::string sha256_hex(std::string_view data);
// Raw 32-byte HMAC-SHA256.
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string hex_lower(std::string_view bytes);

// RSASSA-PKCS1-v1_5 with SHA-256 over `data`, keyed by a PEM private key (PKCS#8 or PKCS#1).
// Throws std::runtime_error with a text that never includes the key.
std::string rs256_sign(std::string_view pem_private_key, std::string_view data);

// `count` random bytes from the OpenSSL generator, as lower-case hexadecimal.
std::string random_hex(size_t count);

}  // namespace zelkra::storage
