/*
 * Turns URL text into a Url record by cutting pieces off one cleaned copy of the input, and
 * decodes escaped text separately. parse_url takes the scheme from the front, the fragment and
 * query from the back, then splits what is left into authority and path. Hosts go through
 * parse_host, which hands bracketed text to the IPv6 parser and serializer; paths go through
 * parse_path. Existing percent escapes survive parsing, so callers decode afterwards:
 * parse_form_urlencoded for a query, url_percent_decode for other text. The functions share no
 * state, and bad input ends in a UrlParseError.
 */
#include "zelkra/storage/open/url_parser.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>

#include "zelkra/core/text/utf8_text.h"

namespace zelkra::storage {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Requires a character that passed is_hex. Setting bit 0x20 folds upper case to lower, so 'B'
// becomes 'b' and gives 11.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

enum class EncodeSet { C0Control, Path, Query };

bool in_set(unsigned char c, EncodeSet set) {
  // Also catches each byte of a multi-byte UTF-8 character, since those are all 0x80 or above;
  // percent_encode passes unsigned values so that this comparison holds.
  if (c < 0x20 || c > 0x7E) return true;
  if (set == EncodeSet::C0Control) return false;
  switch (c) {
    case ' ':
    case '"':
    case '#':
    case '<':
    case '>':
      return true;
    case '?':
    case '`':
    case '{':
    case '}':
      // These four are escaped in a path but stay literal in a query.
      return set == EncodeSet::Path;
    default:
      return false;
  }
}

// '%' is in none of the sets, so escapes already present are not encoded twice: "a%20b c" as a
// path gives "a%20b%20c".
std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (in_set(c, set)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The bound makes sure both digits exist, so a '%' in the last two positions is copied
    // literally. Decoding is a single pass: "%2541" gives "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// '%' is not listed, so a host may carry escapes. Other control characters are not refused either;
// parse_host escapes them.
bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// The IPv6 parser of the standard; nullopt on any failure.
std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<uint16_t, 8> address{};
  int piece_index = 0;
  std::optional<int> compress;
  size_t p = 0;
  // Returns -1 at the end of input. The unsigned cast keeps a 0xFF byte from being mistaken for
  // that end mark.
  auto c = [&]() -> int { return p < input.size() ? static_cast<unsigned char>(input[p]) : -1; };
  if (c() == ':') {
    if (p + 1 >= input.size() || input[p + 1] != ':') return std::nullopt;
    p += 2;
    // Counts the "::" as one piece and remembers the index after it, where the pieces to be moved
    // to the end begin.
    compress = ++piece_index;
  }
  while (c() != -1) {
    // All eight pieces are filled but text remains. This check also keeps the writes to address
    // below in range.
    if (piece_index == 8) return std::nullopt;
    if (c() == ':') {
      // A second "::" would make the number of omitted zeros ambiguous.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // Four hex digits at most, so value fits 16 bits. A fifth digit is neither ':' nor the end,
    // and is refused further down.
    while (length < 4 && c() != -1 && is_hex(static_cast<char>(c()))) {
      value = value * 16 + hex_value(static_cast<char>(c()));
      ++p;
      ++length;
    }
    if (c() == '.') {
      if (length == 0) return std::nullopt;
      // The digits were read as hex, but they start a dotted IPv4 tail; step back and read them
      // again as decimal.
      p -= length;
      // The IPv4 tail fills two pieces, so it can start at index 6 at the latest.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (c() != -1) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (c() == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (c() == -1 || !is_digit(static_cast<char>(c()))) return std::nullopt;
        while (c() != -1 && is_digit(static_cast<char>(c()))) {
          const unsigned number = static_cast<unsigned>(c() - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            // A further digit after a leading zero is refused: "0" is valid, "01" is not.
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one piece, high byte first: 192.0 gives 192 * 256 + 0 =
        // 0xC000. The index moves on after the second and fourth numbers.
        address[piece_index] = static_cast<uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (c() == ':') {
      ++p;
      // A single trailing ':' as in "1:" is an error, while "1::" passes because another ':'
      // follows here.
      if (c() == -1) return std::nullopt;
    } else if (c() != -1) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // Moves the pieces written after "::" to the end, last one first, leaving zeros in the gap.
    // For "1::2:3", compress is 2 and piece_index 4, so two swaps take index 3 to 7 and index 2 to
    // 6.
    int swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // Without "::" there must be exactly eight pieces.
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& address) {
  // Compress the first longest run of two or more zero pieces.
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs, and the starting length of 1
    // leaves a lone zero written as "0".
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // A preceding piece has already written its own ':', so one more completes the "::"; at
      // index 0 both are needed. Pieces 1,0,0,0,0,0,0,1 give "[1::1]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::string parse_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    // Also refuses a lone "[", whose last character is the bracket itself, so the size - 2 below
    // cannot wrap.
    if (input.back() != ']') throw UrlParseError("invalid IPv6 address");
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) throw UrlParseError("invalid IPv6 address");
    return serialize_ipv6(*address);
  }
  for (char c : input) {
    if (is_forbidden_host_code_point(c)) throw UrlParseError("invalid domain character");
  }
  return percent_encode(input, EncodeSet::C0Control);
}

// A segment with every "%2e" (either case) read as '.'; the standard's dot-segment test.
std::string dots_decoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && s[i + 1] == '2' && (s[i + 2] | 0x20) == 'e') {
      out += '.';
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The size limit is the longest spelling, "%2e", and spares longer segments the decoding.
bool is_single_dot(std::string_view s) { return s.size() <= 3 && dots_decoded(s) == "."; }
bool is_double_dot(std::string_view s) { return s.size() <= 6 && dots_decoded(s) == ".."; }

// Path state for a URL with a host: `rest` is what follows the first '/'.
std::string parse_path(std::string_view rest) {
  std::vector<std::string> segments;
  size_t pos = 0;
  for (;;) {
    size_t slash = rest.find('/', pos);
    const bool last = slash == std::string_view::npos;
    if (last) slash = rest.size();
    const std::string_view raw = rest.substr(pos, slash - pos);
    if (is_double_dot(raw)) {
      // At the root there is nothing to remove, so surplus ".." segments are ignored.
      if (!segments.empty()) segments.pop_back();
      // A final dot segment leaves an empty segment to keep the trailing slash: "a/b/.." becomes
      // "/a/", whereas "a/../b" becomes "/b".
      if (last) segments.emplace_back();
    } else if (is_single_dot(raw)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(raw, EncodeSet::Path));
    }
    if (last) break;
    pos = slash + 1;
  }
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

// Compares exactly, so the scheme must already be lower case, as parse_url makes it.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

}  // namespace

Url parse_url(std::string_view input) {
  if (input.size() > std::numeric_limits<uint32_t>::max()) {
    throw UrlParseError("URLs more than 4 GB are not supported");
  }
  // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed and would
  // be trimmed as well.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  text.reserve(input.size());
  for (char c : input) {
    // Tabs and line breaks are dropped wherever they occur, even inside the host or scheme. The
    // views taken below point into text, so it must stay unchanged from then on.
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }

  Url url;
  size_t p = 0;
  if (text.empty() || !is_alpha(text[0])) throw UrlParseError("relative URL without a base");
  while (p < text.size() && (is_alpha(text[p]) || is_digit(text[p]) || text[p] == '+' ||
                             text[p] == '-' || text[p] == '.')) {
    url.scheme += static_cast<char>(text[p] | (is_alpha(text[p]) ? 0x20 : 0));
    ++p;
  }
  if (p == text.size() || text[p] != ':') throw UrlParseError("relative URL without a base");
  if (is_special_scheme(url.scheme)) {
    throw UrlParseError(fmt::format("special scheme {} is not supported here", url.scheme));
  }
  std::string_view rest = std::string_view(text).substr(p + 1);

  // Fragment and query split off first: neither '?' nor '#' can occur before them.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    // The fragment goes first because it may contain '?': "k?a#b?c" has query "a" and fragment
    // "b?c". A bare '#' or '?' gives an empty value rather than an unset one.
    url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::C0Control);
    rest = rest.substr(0, hash);
  }
  if (const size_t question = rest.find('?'); question != std::string_view::npos) {
    url.query = percent_encode(rest.substr(question + 1), EncodeSet::Query);
    rest = rest.substr(0, question);
  }

  if (rest.substr(0, 2) != "//") {
    // A path without authority (or an opaque path): no host. The store URIs need a host,
    // so the path is kept as written.
    url.path = percent_encode(rest, EncodeSet::C0Control);
    return url;
  }
  rest.remove_prefix(2);
  // With no '/', find returns npos and min picks the size, so the authority is the whole
  // remainder.
  const size_t authority_end = std::min(rest.find('/'), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);

  // Searching from the right lets the credentials contain '@' themselves: "u@v@h" has host "h".
  const size_t at = authority.rfind('@');
  const bool at_sign_seen = at != std::string_view::npos;
  if (at_sign_seen) authority.remove_prefix(at + 1);  // credentials are not kept
  if (at_sign_seen && authority.empty()) throw UrlParseError("empty host");

  // Host ends at the first ':' outside brackets.
  size_t colon = std::string_view::npos;
  // Colons within an IPv6 address must not start the port: "[::1]:9000" splits into "[::1]" and
  // "9000".
  bool inside_brackets = false;
  for (size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') inside_brackets = true;
    if (authority[i] == ']') inside_brackets = false;
    if (authority[i] == ':' && !inside_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    if (host.empty()) throw UrlParseError("empty host");
    const std::string_view port = authority.substr(colon + 1);
    uint32_t value = 0;
    for (char c : port) {
      if (!is_digit(c)) throw UrlParseError("invalid port number");
      value = value * 10 + static_cast<uint32_t>(c - '0');
      // Checked after each digit, so value cannot overflow however long the port is. Leading zeros
      // are harmless: "0080" gives 80.
      if (value > 65535) throw UrlParseError("invalid port number");
    }
    // "h:" with nothing after the colon leaves the port unset.
    if (!port.empty()) url.port = static_cast<uint16_t>(value);
  }
  url.host = host.empty() ? std::string() : parse_host(host);
  if (!rest.empty()) url.path = parse_path(rest.substr(1));
  return url;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  // After the last piece pos becomes size + 1, which ends the loop. An empty query makes one pass,
  // skips its empty piece and returns no pairs.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view piece = query.substr(pos, amp - pos);
    pos = amp + 1;
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    std::string name(piece.substr(0, eq));
    // A piece without '=' becomes a name with an empty value. Repeated names are kept as separate
    // pairs, in input order.
    std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    // '+' must be replaced before the escapes are decoded, or an escaped plus would turn into a
    // space: "1+2%2B3" gives "1 2+3".
    for (char& c : name) c = c == '+' ? ' ' : c;
    for (char& c : value) c = c == '+' ? ' ' : c;
    // The UTF-8 repair comes after decoding, since one character may be spread over several
    // escapes.
    out.emplace_back(core::utf8_lossy(percent_decode(name)),
                     core::utf8_lossy(percent_decode(value)));
  }
  return out;
}

// Unlike the form parser, this leaves '+' as it is.
std::string url_percent_decode(std::string_view text) { return percent_decode(text); }

}  // namespace zelkra::storage
