// Reading the responses of the cloud stores: dates, ranges, and the mapping of HTTP statuses
// onto ObjectStoreError kinds, shared by S3, Google Cloud Storage and Azure Blob.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "zelkra/storage/http_transport.h"
#include "zelkra/storage/object_store.h"

namespace zelkra::storage {

// RFC 1123 dates ("Sun, 06 Nov 1994 08:49:37 GMT"); the epoch when malformed.
std::chrono::system_clock::time_point parse_http_date(std::string_view text);
std::string format_http_date(std::chrono::system_clock::time_point when);
// RFC 3339 / ISO 8601 UTC instants ("2024-05-01T12:00:00.123Z"); the epoch when malformed.
std::chrono::system_clock::time_point parse_iso8601(std::string_view text);

struct ContentRange {
  ByteRange range;
  uint64_t size = 0;
};
// "bytes START-END/SIZE" (END inclusive); nullopt when absent or malformed.
std::optional<ContentRange> parse_content_range(std::string_view text);
std::optional<uint64_t> parse_u64(std::string_view text);

// The "Range" header value for a non-empty range.
std::string range_header(const ByteRange& range);

// Throws the error for a failed response: 404 NotFound, 412 Precondition, 304 NotModified,
// 401 Unauthenticated, 403 PermissionDenied, anything else Generic. `detail` is the vendor's
// error code and message (never a credential).
[[noreturn]] void throw_response_error(const std::string& store, const ObjectPath& key,
                                       const HttpRequest& request, const HttpResponse& response,
                                       std::string_view detail);

}  // namespace zelkra::storage
