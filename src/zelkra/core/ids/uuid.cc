/*
 * Turns UUID text into 16 bytes, writes the bytes back as text and makes new identifiers. Parsing
 * tries a one-pass decoder for the 36-character form first; a text it turns down goes to the
 * general checks, which either decode it or describe the first problem. Generation fills bytes
 * from getrandom and then forces the version and variant bits, so the forcing has to come after
 * the fill.
 */
#include "zelkra/core/ids/uuid.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include "zelkra/core/errors/io_error.h"
#include "zelkra/core/text/utf8_text.h"

namespace zelkra::core {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 32 hex digits of `body` (hyphens dropped) in pairs; `body` has been checked.
Uuid decode_digits(std::string_view body) {
  Uuid uuid;
  size_t n = 0;
  int high = -1;
  for (const char c : body) {
    if (c == '-') continue;
    if (high < 0) {
      high = hex_value(c);
    } else {
      uuid.bytes[n++] = static_cast<uint8_t>(high * 16 + hex_value(c));
      high = -1;
    }
  }
  return uuid;
}

// Hex digit values, 0xFF for every other byte.
constexpr std::array<uint8_t, 256> kHexDigits = [] {
  std::array<uint8_t, 256> table{};
  table.fill(0xFF);
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<uint8_t>(c - 'A' + 10);
  return table;
}();

// The hyphenated form (8-4-4-4-12 hex digits), which nearly every caller passes, decoded in
// one pass; none for any other text, which then takes the checks of the general parser (that
// names the problem). The digits are tested together so that no branch depends on which
// character class each one falls into.
std::optional<Uuid> parse_hyphenated(std::string_view text) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return std::nullopt;
  }
  // Text offsets of the 32 digits, two per output byte; 8, 13, 18 and 23 are absent because the
  // hyphens stand there.
  static constexpr uint8_t kDigitAt[32] = {0,  1,  2,  3,  4,  5,  6,  7,  9,  10, 11,
                                           12, 14, 15, 16, 17, 19, 20, 21, 22, 24, 25,
                                           26, 27, 28, 29, 30, 31, 32, 33, 34, 35};
  Uuid uuid;
  uint8_t invalid = 0;
  for (size_t i = 0; i < 16; ++i) {
    const uint8_t high = kHexDigits[static_cast<uint8_t>(text[kDigitAt[2 * i]])];
    const uint8_t low = kHexDigits[static_cast<uint8_t>(text[kDigitAt[2 * i + 1]])];
    // A digit value never exceeds 0x0F while the table marks a non-digit with 0xFF, so one bad
    // character leaves high bits set in invalid to the end of the loop.
    invalid |= static_cast<uint8_t>(high | low);
    uuid.bytes[i] = static_cast<uint8_t>((high << 4) | (low & 0x0F));
  }
  if ((invalid & 0xF0) != 0) return std::nullopt;
  return uuid;
}

void fill_random(uint8_t* out, size_t size) {
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on until the buffer is full; other errors throw.
  while (size > 0) {
    const ssize_t got = getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw IoError::from_errno(errno, "getrandom");
    }
    out += got;
    size -= static_cast<size_t>(got);
  }
}

std::optional<Uuid> parse_failure(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return std::nullopt;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text, std::string* error) {
  if (std::optional<Uuid> uuid = parse_hyphenated(text)) return uuid;
  if (text.empty()) {
    return parse_failure(error, "invalid length: expected length 32 for simple format, found 0");
  }
  size_t offset = 0;
  bool framed = true;
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    // offset also records the frame: 1 occurs only for braces, and then the length of body drops
    // the closing brace too. A 38-character braced text gives substr(1, 36).
    offset = 1;
  } else if (text.starts_with("urn:uuid:")) {
    offset = 9;
  } else {
    framed = false;
  }
  const std::string_view body = text.substr(offset, text.size() - offset - (offset == 1 ? 1 : 0));
  // Characters are checked before the group and length rules, so a text that breaks both reports
  // the character.
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '-' || hex_value(body[i]) >= 0) continue;
    char32_t cp = 0xFFFD;
    // Decoding from the whole text shows a multi-byte character complete, and a malformed one as
    // U+FFFD. The position counts from the start of text, prefix included.
    const size_t len = utf8_decode(text, offset + i, cp);
    std::string shown;
    utf8_append(shown, len == 0 ? char32_t{0xFFFD} : cp);
    return parse_failure(error,
                         fmt::format("invalid character: found `{}` at {}", shown, offset + i + 1));
  }
  const auto hyphens = static_cast<size_t>(std::count(body.begin(), body.end(), '-'));
  // Digits without hyphens are accepted only unframed; braces or a URN prefix around them fall
  // through to the group count, where 0 hyphens are reported as 1 group.
  if (hyphens == 0 && !framed) {
    if (text.size() != 32) {
      return parse_failure(
          error, fmt::format("invalid length: expected length 32 for simple format, found {}",
                             text.size()));
    }
    return decode_digits(body);
  }
  if (hyphens != 4) {
    return parse_failure(error,
                         fmt::format("invalid group count: expected 5, found {}", hyphens + 1));
  }
  static constexpr size_t kGroupLengths[] = {8, 4, 4, 4, 12};
  size_t start = 0;
  for (size_t group = 0; group < 5; ++group) {
    const size_t end = std::min(body.find('-', start), body.size());
    if (end - start != kGroupLengths[group]) {
      return parse_failure(
          error, fmt::format("invalid group length in group {}: expected {}, found {}", group,
                             kGroupLengths[group], end - start));
    }
    start = end + 1;
  }
  return decode_digits(body);
}

Uuid Uuid::new_v4() {
  Uuid uuid;
  fill_random(uuid.bytes.data(), uuid.bytes.size());
  // Keeps the low four random bits and puts version 4 above them; byte 8 keeps six random bits
  // under the variant bits 10, so it lies in 0x80 to 0xBF.
  uuid.bytes[6] = static_cast<uint8_t>(0x40 | (uuid.bytes[6] & 0x0F));
  uuid.bytes[8] = static_cast<uint8_t>(0x80 | (uuid.bytes[8] & 0x3F));
  return uuid;
}

Uuid Uuid::new_v7() {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  const auto ms = static_cast<uint64_t>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  Uuid uuid;
  fill_random(uuid.bytes.data() + 6, 10);
  // Most significant byte first: the shifts run 40, 32, down to 0. Byte-wise comparison thus
  // orders identifiers by millisecond, while those of the same millisecond fall in random order.
  for (int i = 0; i < 6; ++i) uuid.bytes[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
  uuid.bytes[6] = static_cast<uint8_t>(0x70 | (uuid.bytes[6] & 0x0F));
  uuid.bytes[8] = static_cast<uint8_t>(0x80 | (uuid.bytes[8] & 0x3F));
  return uuid;
}

void Uuid::append_to(std::string& out) const {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  append_to(out);
  return out;
}

}  // namespace zelkra::core
