/*
 * Translates between HTTP text and the storage types: dates, byte ranges, JSON members, headers,
 * bodies and statuses. The parsers of dates and numbers report malformed text through their return
 * value (the epoch or nullopt), and the functions that need a value, such as the reading of a GET
 * body, turn that into an ObjectStoreError naming the request. Ranges are half-open in ByteRange
 * but inclusive on the wire, so the conversions add or subtract one. For a conditional put, the
 * refusal check has to run before the general status mapping.
 */
#include "zelkra/storage/cloud/cloud_response.h"

#include <fmt/format.h>

#include <charconv>

#include "zelkra/core/json/json_reader.h"
#include "zelkra/core/value/civil_time.h"
#include "zelkra/storage/object_store/object_store_error.h"

namespace zelkra::storage {

namespace {

constexpr std::string_view kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr int64_t kSecondsPerDay = 86400;

// Reads 1..max_digits decimal digits at `pos`; nullopt when there is none.
std::optional<uint32_t> read_digits(std::string_view text, size_t& pos, size_t max_digits) {
  // At most max_digits digits are consumed, so a longer number leaves its rest at `pos` and the
  // caller's next separator check fails. With the limits of 2 and 4 used here the value cannot
  // overflow.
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
  for (uint32_t m = 0; m < 12; ++m) {
    // The callers' skip() leaves `pos` at or before the end, so substr() does not throw; fewer
    // than three remaining characters match no name.
    if (ascii_iequals(text.substr(pos, 3), kMonthNames[m])) {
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
  // Second 60 is let through for leap seconds and rolls over in the sum below: 23:59:60 becomes
  // 00:00:00 of the next day. The digit readers admit values up to 99, so the upper bounds are
  // checked here.
  if (!second || *hour > 23 || *minute > 59 || *second > 60 ||
      !core::is_valid_civil_date(*year, *month, *day)) {
    return {};
  }
  const int64_t seconds = core::days_from_civil(*year, *month, *day) * kSecondsPerDay +
                          *hour * 3600 + *minute * 60 + *second;
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

std::string format_http_date(std::chrono::system_clock::time_point when) {
  // Rounds down rather than toward zero, so half a second before the epoch is written as 23:59:59
  // of 31 Dec 1969 and not as midnight of 1 Jan 1970.
  const int64_t seconds = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
  // Integer division truncates toward zero, so negative times are rounded down by hand. For -1
  // second the day is -((1 + 86399) / 86400) = -1, which leaves 86399 seconds in the day, or
  // 23:59:59.
  const int64_t days =
      seconds >= 0 ? seconds / kSecondsPerDay : -((-seconds + kSecondsPerDay - 1) / kSecondsPerDay);
  const int64_t in_day = seconds - days * kSecondsPerDay;
  const core::CivilDate date = core::civil_from_days(days);
  // 1970-01-01 was a Thursday.
  const int64_t weekday = ((days + 4) % 7 + 7) % 7;
  // The weekday index stays within 0..6 before the epoch too: day -5 gives (-1 + 7) % 7 = 6,
  // "Sat".
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDayNames[weekday], date.day,
                     kMonthNames[date.month - 1], date.year, in_day / 3600, in_day / 60 % 60,
                     in_day % 60);
}

std::chrono::system_clock::time_point parse_iso8601(std::string_view text) {
  try {
    const core::UtcTimestamp instant = core::parse_rfc3339(text, core::Rfc3339Syntax::Strict);
    // The fraction is cast to the clock's own tick, which may be coarser than a nanosecond; digits
    // below that tick are dropped.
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
  // from_chars stops at the first non-digit, so the end check is what rejects "12x". A sign,
  // leading space or empty text fails to parse, and a value past 64 bits sets `ec`.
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
  // The wire's last byte is inclusive: "bytes 2-4/10" becomes the range 2..5 of a 10-byte object.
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
  // Turns the exclusive end into HTTP's inclusive one: 2..5 is sent as "bytes=2-4". The range must
  // not be empty.
  return fmt::format("bytes={}-{}", range.start, range.end - 1);
}

uint64_t head_content_length(const std::string& store, const HttpRequest& request,
                             const HttpResponse& response) {
  // A missing header becomes empty text, which parse_u64() rejects, so absent and malformed
  // lengths end in the same error.
  const auto size = parse_u64(response.header("content-length").value_or(""));
  if (!size) {
    throw ObjectStoreError::generic(
        store, fmt::format("{} returned no Content-Length", request.describe()));
  }
  return *size;
}

ObjectMeta meta_from_headers(const ObjectPath& key, const HttpResponse& response, uint64_t size,
                             std::string_view version_header) {
  ObjectMeta meta;
  meta.location = key;
  meta.size = size;
  // Each optional header that is absent leaves its field at the default. A Last-Modified that does
  // not parse still sets the field, to the epoch.
  if (auto v = response.header("last-modified")) meta.last_modified = parse_http_date(*v);
  if (auto v = response.header("etag")) meta.etag = std::string(*v);
  if (auto v = response.header(version_header)) meta.version = std::string(*v);
  return meta;
}

PutResult put_result_from_headers(const HttpResponse& response, std::string_view version_header) {
  PutResult result;
  if (auto etag = response.header("etag")) result.etag = std::string(*etag);
  if (auto version = response.header(version_header)) result.version = std::string(*version);
  return result;
}

ObjectStoreError unsatisfiable_range(const std::string& store, const ObjectPath& key,
                                     const ByteRange& range) {
  return ObjectStoreError::generic(store, fmt::format("range {}..{} is not satisfiable for {}",
                                                      range.start, range.end, key.text()));
}

GetBody take_get_body(const std::string& store, const ObjectPath& key, const HttpRequest& request,
                      HttpResponse& response, const std::optional<ByteRange>& asked) {
  GetBody body;
  if (response.status == 206) {
    const auto content_range = parse_content_range(response.header("content-range").value_or(""));
    if (!content_range) {
      throw ObjectStoreError::generic(
          store, fmt::format("{} returned no valid Content-Range", request.describe()));
    }
    // The range reported is the one the server says it sent, not the one in `asked`, since a
    // server may shorten a range that runs past the object's end.
    body.range = content_range->range;
    body.object_size = content_range->size;
  } else {
    body.object_size = response.body.size();
    // The full body gives the object's size, against which the asked range is resolved: 8..50 of
    // 10 bytes becomes 8..10. A start past the end throws here.
    body.range = resolve_get_range(store, key, asked, body.object_size);
    if (body.range.size() != body.object_size) {
      response.body = response.body.substr(body.range.start, body.range.size());
    }
  }
  // Catches a partial answer whose body does not match its Content-Range, such as 2 bytes for
  // "bytes 2-4/10", so that callers never take short data for the full range.
  if (response.body.size() != body.range.size()) {
    throw ObjectStoreError::generic(
        store, fmt::format("{} returned {} bytes for a range of {}", request.describe(),
                           response.body.size(), body.range.size()));
  }
  body.bytes = std::move(response.body);
  return body;
}

std::string listing_prefix(const ObjectPath& prefix) {
  // The closing slash keeps the match on whole path segments: "a/b/" lists "a/b/c" but not "a/bc".
  return prefix.empty() ? "" : prefix.text() + "/";
}

std::optional<ObjectPath> common_prefix_path(std::string_view listed) {
  while (!listed.empty() && listed.back() == '/') listed.remove_suffix(1);
  return ObjectPath::parse_encoded(listed);
}

void add_put_preconditions(const std::string& store, HttpRequest& request, const PutMode& mode) {
  if (mode.kind == PutMode::Kind::Create) request.set_header("If-None-Match", "*");
  if (mode.kind == PutMode::Kind::Update) {
    if (mode.version) {
      // If-Match compares ETags, so a version cannot be expressed with it; throwing avoids sending
      // the put without the condition the caller asked for.
      throw ObjectStoreError::not_implemented(store, "a conditional update on a version");
    }
    if (mode.etag) request.set_header("If-Match", *mode.etag);
  }
}

void throw_if_put_refused(const ObjectPath& key, const PutMode& mode, const HttpRequest& request,
                          const HttpResponse& response, std::string_view detail) {
  const bool conflict = response.status == 412 || response.status == 409;
  // What counts as a refusal depends on the mode. A 404 means a vanished object to an Update but
  // says nothing about a Create's condition, so there it is left to the caller. Call this before
  // throw_response_error(), which would report a 409 as Generic and a Create's 412 as
  // Precondition.
  const bool refused = (mode.kind == PutMode::Kind::Create && conflict) ||
                       (mode.kind == PutMode::Kind::Update && (conflict || response.status == 404));
  if (!refused) return;
  std::string source = fmt::format("{} returned HTTP {}", request.describe(), response.status);
  if (!detail.empty()) source += fmt::format(": {}", detail);
  if (mode.kind == PutMode::Kind::Create) {
    throw ObjectStoreError::already_exists(key.text(), std::move(source));
  }
  throw ObjectStoreError::precondition(key.text(), std::move(source));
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
    // 304 is no success for a read: it answers If-None-Match when the object still has the given
    // ETag, and there is no body to return.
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
