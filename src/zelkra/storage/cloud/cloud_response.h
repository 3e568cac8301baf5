// The HTTP conventions that S3, Google Cloud Storage and Azure Blob share: dates, ranges, GET
// bodies, listing prefixes, the preconditions of puts, and the mapping of HTTP statuses onto
// ObjectStoreError kinds.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "zelkra/core/json/json_value.h"
#include "zelkra/storage/cloud/http_transport.h"
#include "zelkra/storage/object_store/object_store.h"

namespace zelkra::storage {

// RFC 1123 dates ("Sun, 06 Nov 1994 08:49:37 GMT"); the epoch when malformed. Reading ignores
// the day name and whatever follows the time.
std::chrono::system_clock::time_point parse_http_date(std::string_view text);
std::string format_http_date(std::chrono::system_clock::time_point when);
// Strict RFC 3339 instants ("2024-05-01T12:00:00.123Z", or with an offset); the epoch when
// malformed.
std::chrono::system_clock::time_point parse_iso8601(std::string_view text);

struct ContentRange {
  ByteRange range;
  uint64_t size = 0;
};
// "bytes START-END/SIZE" (END inclusive); nullopt when absent or malformed.
std::optional<ContentRange> parse_content_range(std::string_view text);
std::optional<uint64_t> parse_u64(std::string_view text);

// A JSON body (Google Cloud Storage, OAuth) as one value; nullopt when it is not one complete
// JSON text.
std::optional<core::JsonValue> read_json_body(std::string_view body);
// The member `name` of a JSON object as text: a string as it is, an unsigned integer in decimal
// (the JSON API sends 64-bit fields as strings, OAuth sends "expires_in" as a number); empty
// for anything else or when absent.
std::string json_member_text(const core::JsonValue& object, std::string_view name);

// The "Range" header value for a non-empty range.
std::string range_header(const ByteRange& range);

// The Content-Length of a HEAD answer; Generic when it has none.
uint64_t head_content_length(const std::string& store, const HttpRequest& request,
                             const HttpResponse& response);

// Object metadata and put results from response headers (S3, Azure): Last-Modified, ETag, and
// the version id in `version_header` ("x-amz-version-id", "x-ms-version-id").
ObjectMeta meta_from_headers(const ObjectPath& key, const HttpResponse& response, uint64_t size,
                             std::string_view version_header);
PutResult put_result_from_headers(const HttpResponse& response, std::string_view version_header);

// The error for a 416 answer to a GET of `range`.
ObjectStoreError unsatisfiable_range(const std::string& store, const ObjectPath& key,
                                     const ByteRange& range);

// The bytes of a successful GET and what they cover. A 206 answer names its range and the
// object's size in Content-Range; a 200 answer is the whole object (no range was asked, or the
// server ignored it), cut here to `asked`. Moves the body out of `response`. Throws Generic
// when the answer does not add up.
struct GetBody {
  ByteRange range;
  uint64_t object_size = 0;
  std::string bytes;
};
GetBody take_get_body(const std::string& store, const ObjectPath& key, const HttpRequest& request,
                      HttpResponse& response, const std::optional<ByteRange>& asked);

// The "prefix" query value that lists the keys below `prefix` ("" for the whole store).
std::string listing_prefix(const ObjectPath& prefix);
// A common prefix of a delimited listing ("a/b/") as a path; nullopt when no ObjectPath can
// produce it (the key belongs to someone else).
std::optional<ObjectPath> common_prefix_path(std::string_view listed);

// HTTP preconditions of a put (S3, Azure): "If-None-Match: *" for Create, "If-Match" with the
// expected ETag for Update. An update on a version is NotImplemented.
void add_put_preconditions(const std::string& store, HttpRequest& request, const PutMode& mode);
// Throws when a conditional put was refused: a Create that met an object (409, 412) is
// AlreadyExists; an Update whose ETag no longer matched (409, 412) or whose object is gone
// (404) is Precondition. Returns for any other answer.
void throw_if_put_refused(const ObjectPath& key, const PutMode& mode, const HttpRequest& request,
                          const HttpResponse& response, std::string_view detail);

// Throws the error for a failed response: 404 NotFound, 412 Precondition, 304 NotModified,
// 401 Unauthenticated, 403 PermissionDenied, anything else Generic. `detail` is the vendor's
// error code and message (never a credential).
[[noreturn]] void throw_response_error(const std::string& store, const ObjectPath& key,
                                       const HttpRequest& request, const HttpResponse& response,
                                       std::string_view detail);

}  // namespace zelkra::storage
