// The reads and deletes that the S3, Google Cloud Storage and Azure Blob back ends share. Each
// is the same exchange on every vendor; a back end supplies only what differs: the URLs, the
// header of a ranged GET, how a read states its preconditions and version, and how an answer
// carries metadata and listing pages.
//
//   get      GET of the object's bytes, with the range header; an empty range asks the
//            metadata alone, which decides whether the range is valid
//   head     the metadata request (HEAD, or the vendor's GET of the object's resource)
//   list     pages of the listing request, following the vendor's page token
//   remove   DELETE of the object
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zelkra/storage/cloud/http_transport.h"
#include "zelkra/storage/object_store/object_store.h"

namespace zelkra::storage {

class CloudObjectStore : public ObjectStore {
 public:
  GetResult get(const ObjectPath& key, const GetOptions& options) override;
  ObjectMeta head(const ObjectPath& key) override;
  std::vector<ObjectMeta> list(const ObjectPath& prefix) override;
  ListResult list_with_delimiter(const ObjectPath& prefix) override;
  void remove(const ObjectPath& key) override;

 protected:
  // `store` names the back end in errors; `range_header` carries the byte range of a GET.
  CloudObjectStore(const char* store, const char* range_header)
      : store_(store), range_header_(range_header) {}

  // The first request of a listing: its URL and the fields of every page. The shared loop adds
  // "prefix", "delimiter" and the next page's token under `token_field`.
  struct ListingRequest {
    std::string url;
    HttpFields fields;
    const char* token_field = "";
  };

  // Sends a request signed or authorised as the back end does.
  virtual HttpResponse send(const HttpRequest& request) const = 0;
  // Throws the error of a failed answer, with the vendor's error detail.
  [[noreturn]] virtual void fail(const ObjectPath& key, const HttpRequest& request,
                                 const HttpResponse& response) const = 0;
  // The object's URL: its DELETE goes there.
  virtual std::string object_url(const ObjectPath& key) const = 0;
  // A GET of the object's bytes: a GET of its URL unless the back end reads otherwise.
  virtual HttpRequest object_request(const ObjectPath& key) const;
  // The request for the object's metadata alone: a HEAD of its URL unless the back end reads
  // metadata otherwise.
  virtual HttpRequest metadata_request(const ObjectPath& key) const;
  // Adds the preconditions and the version of a read to a GET or metadata request.
  virtual void add_read_conditions(HttpRequest& request, const GetOptions& options) const = 0;
  // The preconditions as If-Match / If-None-Match headers and the version as the query field
  // `version_field`, as the back ends with conditional-request headers take them.
  static void add_header_read_conditions(HttpRequest& request, const GetOptions& options,
                                         const char* version_field);
  // The metadata of a successful metadata answer; throws when `options` do not hold where the
  // server does not check them itself.
  virtual ObjectMeta metadata_from(const ObjectPath& key, const HttpRequest& request,
                                   const HttpResponse& response,
                                   const GetOptions& options) const = 0;
  // The metadata of a successful GET but its size (the body decides that); checks `options` as
  // metadata_from does, before the body is read.
  virtual ObjectMeta get_metadata_from(const ObjectPath& key, const HttpResponse& response,
                                       const GetOptions& options) const = 0;
  virtual ListingRequest listing_request() const = 0;
  // Appends the objects and common prefixes of one listing page to `result`; returns the token
  // of the next page, empty after the last.
  virtual std::string read_listing_page(const HttpRequest& request, const HttpResponse& response,
                                        ListResult& result) const = 0;
  // Runs once the last page is read.
  virtual void finish_listing(ListResult& /*result*/) const {}

  const char* store_name() const { return store_; }

 private:
  ObjectMeta metadata(const ObjectPath& key, const GetOptions& options);
  ListResult list_pages(const ObjectPath& prefix, bool delimited);

  const char* store_;
  const char* range_header_;
};

}  // namespace zelkra::storage
