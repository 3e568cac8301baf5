// Standard base64 (RFC 4648 alphabet A-Z a-z 0-9 + /) padded with "=": the text form of
// 16-byte table keys in the catalog and of cloud store keys and signatures. Also the base64url
// form that JSON Web Tokens use.
#pragma once

#include <string>
#include <string_view>

#include "zelkra/core/errors/error.h"

namespace zelkra::core {

// A text that is not canonical padded base64; what() describes the fault.
class Base64Error : public Error {
 public:
  using Error::Error;
};

std::string base64_encode(std::string_view bytes);

// base64url (RFC 4648 section 5: "-" and "_" in place of "+" and "/") without padding.
std::string base64url_encode(std::string_view bytes);

// Decodes canonical padded base64 only: the length is a multiple of 4, the pad characters are
// exactly those the encoder writes, every other character is in the alphabet, and the unused
// low bits of the last symbol are zero. Throws Base64Error otherwise.
std::string base64_decode(std::string_view text);

}  // namespace zelkra::core
