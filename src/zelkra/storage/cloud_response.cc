/*
 * Converts between the text forms found in HTTP responses and the values the stores work with, and
 * turns a failed response into an exception. The parsers do not throw for malformed text: dates
 * fall back to the epoch, numbers and ranges to nullopt, so the caller has to check. Byte ranges
 * are half-open in memory and inclusive on the wire, and the range functions here convert between
 * the two.
 */
#include "zelkra/storage/cloud_response.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>

#include "zelkra/storage/object_store_error.h"

namespace zelkra::storage {

std::chrono::system_clock::time_point parse_http_date(std::string_view text) {
  std::tm tm{};
  // strptime needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  if (strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S", &tm) == nullptr) return {};
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string format_http_date(std::chrono::system_clock::time_point when) {
  // Fixed English names keep the header independent of the C locale, which the %a and %b of
  // strftime would follow.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::chrono::system_clock::time_point parse_iso8601(std::string_view text) {
  std::tm tm{};
  const std::string s(text);
  const char* rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) return {};
  auto at = std::chrono::system_clock::from_time_t(timegm(&tm));
  if (*rest == '.') {
    int64_t micros = 0;
    int digits = 0;
    // Digits past the sixth are counted but dropped, and shorter fractions are padded below: ".5"
    // gives 500000 microseconds and ".1234567" gives 123456.
    for (++rest; *rest >= '0' && *rest <= '9'; ++rest, ++digits) {
      if (digits < 6) micros = micros * 10 + (*rest - '0');
    }
    for (; digits < 6; ++digits) micros *= 10;
    at += std::chrono::microseconds(micros);
  }
  return at;
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The number must fill the whole text. Signs, blanks, trailing characters and values beyond 64
  // bits all give nullopt.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::optional<ContentRange> parse_content_range(std::string_view text) {
  if (!text.starts_with("bytes ")) return std::nullopt;
  text.remove_prefix(6);
  const size_t dash = text.find('-');
  const size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  const auto first = parse_u64(text.substr(0, dash));
  const auto last = parse_u64(text.substr(dash + 1, slash - dash - 1));
  const auto size = parse_u64(text.substr(slash + 1));
  if (!first || !last || !size || *last < *first) return std::nullopt;
  // The inclusive end becomes exclusive: "bytes 0-99/1000" gives the range 0 to 100 and size 1000.
  // An unknown size, written as '*', has already failed as a number.
  return ContentRange{{*first, *last + 1}, *size};
}

// Needs end greater than start, because the last byte asked for is end - 1: 0 to 100 gives
// "bytes=0-99".
std::string range_header(const ByteRange& range) {
  return fmt::format("bytes={}-{}", range.start, range.end - 1);
}

void throw_response_error(const std::string& store, const ObjectPath& key,
                          const HttpRequest& request, const HttpResponse& response,
                          std::string_view detail) {
  std::string source = fmt::format("{} returned HTTP {}", request.describe(), response.status);
  if (!detail.empty()) source += fmt::format(": {}", detail);
  // Each branch throws, as the noreturn declaration demands. The generic error is given the store
  // and the source text but not the key.
  switch (response.status) {
    case 404:
      throw ObjectStoreError::not_found(key.text(), std::move(source));
    case 412:
      throw ObjectStoreError::precondition(key.text(), std::move(source));
    case 304:
      throw ObjectStoreError::not_modified(key.text(), std::move(source));
    case 401:
      throw ObjectStoreError::unauthenticated(store, key.text(), std::move(source));
    case 403:
      throw ObjectStoreError::permission_denied(store, key.text(), std::move(source));
    default:
      throw ObjectStoreError::generic(store, std::move(source));
  }
}

}  // namespace zelkra::storage
