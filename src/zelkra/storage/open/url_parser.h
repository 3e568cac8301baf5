// A subset of the WHATWG URL Standard's basic URL parser: absolute URLs of non-special
// schemes (s3, gs, az, ...), which is what store URIs are. Hosts are opaque (no IDNA, no IPv4
// rewriting) except bracketed IPv6 addresses; the path is split into segments with "." and
// ".." resolved; path, query and host are percent-encoded with the standard's sets. Special
// schemes (http, https, ws, wss, ftp, file) are outside the subset and refused.
//
// Failures carry the texts of the URL parser: "empty host", "invalid port number",
// "invalid IPv6 address", "invalid domain character", "relative URL without a base",
// "URLs more than 4 GB are not supported".
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelkra::storage {

class UrlParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Url {
  std::string scheme;               // lower case
  std::optional<std::string> host;  // serialised (percent-encoded, IPv6 in brackets)
  std::optional<uint16_t> port;
  std::string path;                  // serialised: "" or "/seg/seg..."
  std::optional<std::string> query;  // serialised, without '?'
  std::optional<std::string> fragment;
};

// Throws UrlParseError with the parser's text.
Url parse_url(std::string_view input);

// application/x-www-form-urlencoded parsing of a query: pieces split at '&' (empty ones
// skipped), each at its first '=', '+' read as space, percent escapes decoded, ill-formed
// UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

// `text` with its percent escapes decoded (bytes, not checked as UTF-8); a '%' not followed by
// two hexadecimal digits stays as it is.
std::string url_percent_decode(std::string_view text);

}  // namespace zelkra::storage
