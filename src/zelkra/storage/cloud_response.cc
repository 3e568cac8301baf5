#include "zelkra/storage/cloud_response.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

#include "zelkra/core/civil_time.h"
#include "zelkra/core/json_reader.h"
#include "zelkra/storage/object_store_error.h"

namespace zelkra::storage {

namespace {

constexpr std::string_view kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr int64_t kSecondsPerDay = 86400;

// Reads 1..max_digits decimal digits at `pos`; nullopt when there is none.
std::optional<uint32_t> read_digits(std::string_view text, size_t& pos, size_t max_digits) {
  uint32_t value = 0;
  size_t n = 0;
  for (; n < max_digits && pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++n) {
    value = value * 10 + static_cast<uint32_t>(text[pos++] - '0');
  }
  if (n == 0) return std::nullopt;
  return value;
}

bool skip(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

std::optional<uint32_t> read_month(std::string_view text, size_t& pos) {
  if (pos + 3 > text.size()) return std::nullopt;
  for (uint32_t m = 0; m < 12; ++m) {
    const std::string_view name = kMonthNames[m];
    bool same = true;
    for (size_t i = 0; i < 3; ++i) {
      same = same && std::tolower(static_cast<unsigned char>(text[pos + i])) ==
                         std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) {
      pos += 3;
      return m + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

std::chrono::system_clock::time_point parse_http_date(std::string_view text) {
  size_t pos = text.find(',');
  if (pos == std::string_view::npos) return {};
  ++pos;
  if (!skip(text, pos, ' ')) return {};
  const auto day = read_digits(text, pos, 2);
  if (!day || !skip(text, pos, ' ')) return {};
  const auto month = read_month(text, pos);
  if (!month || !skip(text, pos, ' ')) return {};
  const auto year = read_digits(text, pos, 4);
  if (!year || !skip(text, pos, ' ')) return {};
  const auto hour = read_digits(text, pos, 2);
  if (!hour || !skip(text, pos, ':')) return {};
  const auto minute = read_digits(text, pos, 2);
  if (!minute || !skip(text, pos, ':')) return {};
  const auto second = read_digits(text, pos, 2);
  if (!second || *hour > 23 || *minute > 59 || *second > 60 ||
      !core::is_valid_civil_date(*year, *month, *day)) {
    return {};
  }
  const int64_t seconds = core::days_from_civil(*year, *month, *day) * kSecondsPerDay +
                          *hour * 3600 + *minute * 60 + *second;
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

std::string format_http_date(std::chrono::system_clock::time_point when) {
  const int64_t seconds = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
  const int64_t days =
      seconds >= 0 ? seconds / kSecondsPerDay : -((-seconds + kSecondsPerDay - 1) / kSecondsPerDay);
  const int64_t in_day = seconds - days * kSecondsPerDay;
  const core::CivilDate date = core::civil_from_days(days);
  // 1970-01-01 was a Thursday.
  const int64_t weekday = ((days + 4) % 7 + 7) % 7;
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDayNames[weekday], date.day,
                     kMonthNames[date.month - 1], date.year, in_day / 3600, in_day / 60 % 60,
                     in_day % 60);
}

std::chrono::system_clock::time_point parse_iso8601(std::string_view text) {
  try {
    const core::UtcTimestamp instant = core::parse_rfc3339(text, core::Rfc3339Syntax::Strict);
    return std::chrono::system_clock::time_point(std::chrono::seconds(instant.seconds)) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(
               std::chrono::nanoseconds(instant.nanos));
  } catch (const core::TimestampParseError&) {
    return {};  // as documented: a malformed date reads as the epoch
  }
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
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
  return ContentRange{{*first, *last + 1}, *size};
}

std::optional<core::JsonValue> read_json_body(std::string_view body) {
  try {
    core::JsonReader reader(body);
    core::JsonValue value = reader.read_buffered();
    reader.finish();
    return value;
  } catch (const core::JsonError&) {
    // Callers report an unreadable body in their own terms (the request that returned it).
    return std::nullopt;
  }
}

std::string json_member_text(const core::JsonValue& object, std::string_view name) {
  const core::JsonValue* member = core::find_json_member(object, name);
  if (member == nullptr) return {};
  if (const auto* text = std::get_if<std::string>(&member->data)) return *text;
  if (const auto* number = std::get_if<uint64_t>(&member->data)) return std::to_string(*number);
  return {};
}

std::string range_header(const ByteRange& range) {
  return fmt::format("bytes={}-{}", range.start, range.end - 1);
}

void throw_response_error(const std::string& store, const ObjectPath& key,
                          const HttpRequest& request, const HttpResponse& response,
                          std::string_view detail) {
  std::string source = fmt::format("{} returned HTTP {}", request.describe(), response.status);
  if (!detail.empty()) source += fmt::format(": {}", detail);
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
