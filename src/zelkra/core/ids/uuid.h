// UUIDs: 16 bytes in the order the text writes them. Parsing accepts four text forms (hex digits
// of either case):
//
//   simple      32 digits                      6fa459eaee8a3ca4894edb77e160355e
//   hyphenated  8-4-4-4-12 digits (36)         6fa459ea-ee8a-3ca4-894e-db77e160355e
//   braced      "{" hyphenated "}" (38)
//   URN         "urn:uuid:" hyphenated (45)    (prefix in lower case only)
//
// Formatting always gives the 36-character lower-case hyphenated form. New identifiers are
// random (version 4) or time-ordered (version 7: 48-bit Unix milliseconds, then random bits),
// from the system clock and the kernel's random source.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelkra::core {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // On failure returns nothing and, when `error` is given, stores the first problem found:
  //   invalid character: found `{}` at {}                   (1-based byte position)
  //   invalid length: expected length 32 for simple format, found {}
  //   invalid group count: expected 5, found {}
  //   invalid group length in group {}: expected {}, found {}
  static std::optional<Uuid> parse(std::string_view text, std::string* error = nullptr);
  static Uuid new_v4();
  static Uuid new_v7();

  std::string to_string() const;
  void append_to(std::string& out) const;

  auto operator<=>(const Uuid&) const = default;
};

}  // namespace zelkra::core
