/*
 * Performs object reads, listings and deletes as HTTP exchanges, leaving URLs, read conditions,
 * sending and answer parsing to virtual methods. A read builds a request, adds its conditions,
 * sends it, and turns a failed status into an exception before anything is parsed. Metadata
 * requests serve both a plain head and a GET of an empty range. Both kinds of listing run through
 * one paging loop that gathers pages into a single result.
 */
#include "zelkra/storage/cloud/cloud_object_store.h"

#include <utility>

#include "zelkra/storage/cloud/cloud_response.h"

namespace zelkra::storage {

GetResult CloudObjectStore::get(const ObjectPath& key, const GetOptions& options) {
  if (options.range && options.range->start >= options.range->end) {
    // No bytes to fetch: the metadata decides whether the range is valid.
    const ObjectMeta meta = metadata(key, options);
    const ByteRange range = resolve_get_range(store_, key, options.range, meta.size);
    return GetResult{meta, range, {}};
  }
  HttpRequest request = object_request(key);
  add_read_conditions(request, options);
  // The empty range has to be gone by now, because range_header() writes an inclusive end: 5..5
  // would become "bytes=5-4", and 0..0 would wrap below zero.
  if (options.range) request.set_header(range_header_, range_header(*options.range));
  HttpResponse response = send(request);
  if (response.status == 416) throw unsatisfiable_range(store_, key, *options.range);
  if (!response.ok()) fail(key, request, response);
  // Metadata comes first, since take_get_body() moves the body out of the response. It arrives
  // without a size: a ranged answer holds just part of the object, so the size is filled in from
  // the body's result.
  ObjectMeta meta = get_metadata_from(key, response, options);
  GetBody body = take_get_body(store_, key, request, response, options.range);
  meta.size = body.object_size;
  return GetResult{std::move(meta), body.range, std::move(body.bytes)};
}

ObjectMeta CloudObjectStore::head(const ObjectPath& key) { return metadata(key, {}); }

std::vector<ObjectMeta> CloudObjectStore::list(const ObjectPath& prefix) {
  return list_pages(prefix, false).objects;
}

ListResult CloudObjectStore::list_with_delimiter(const ObjectPath& prefix) {
  return list_pages(prefix, true);
}

void CloudObjectStore::remove(const ObjectPath& key) {
  HttpRequest request;
  request.method = "DELETE";
  request.url = object_url(key);
  const HttpResponse response = send(request);
  if (!response.ok()) fail(key, request, response);
}

HttpRequest CloudObjectStore::object_request(const ObjectPath& key) const {
  HttpRequest request;
  request.url = object_url(key);
  return request;
}

HttpRequest CloudObjectStore::metadata_request(const ObjectPath& key) const {
  HttpRequest request;
  request.method = "HEAD";
  request.url = object_url(key);
  return request;
}

void CloudObjectStore::add_header_read_conditions(HttpRequest& request, const GetOptions& options,
                                                  const char* version_field) {
  if (options.if_match) request.set_header("If-Match", *options.if_match);
  if (options.if_none_match) request.set_header("If-None-Match", *options.if_none_match);
  if (options.version) request.query.emplace_back(version_field, *options.version);
}

ObjectMeta CloudObjectStore::metadata(const ObjectPath& key, const GetOptions& options) {
  HttpRequest request = metadata_request(key);
  add_read_conditions(request, options);
  const HttpResponse response = send(request);
  if (!response.ok()) fail(key, request, response);
  return metadata_from(key, request, response, options);
}

ListResult CloudObjectStore::list_pages(const ObjectPath& prefix, bool delimited) {
  ListResult result;
  const std::string prefix_text = listing_prefix(prefix);
  const ListingRequest listing = listing_request();
  std::string token;
  do {
    HttpRequest request;
    request.url = listing.url;
    request.query = listing.fields;
    // The fields are rebuilt for each page, so prefix and delimiter go out again together with the
    // token.
    if (!prefix_text.empty()) request.query.emplace_back("prefix", prefix_text);
    if (delimited) request.query.emplace_back("delimiter", "/");
    if (!token.empty()) request.query.emplace_back(listing.token_field, token);
    const HttpResponse response = send(request);
    if (!response.ok()) fail(prefix, request, response);
    // The token is empty on the first pass, so at least one request is sent; an empty token from a
    // page ends the loop.
    token = read_listing_page(request, response, result);
  } while (!token.empty());
  finish_listing(result);
  return result;
}

}  // namespace zelkra::storage
