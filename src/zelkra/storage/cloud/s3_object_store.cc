#include "zelkra/storage/cloud/s3_object_store.h"

#include <fmt/format.h>

#include <pugixml.hpp>

#include "zelkra/core/errors/debug_text.h"
#include "zelkra/storage/cloud/cloud_object_store.h"
#include "zelkra/storage/cloud/cloud_response.h"
#include "zelkra/storage/cloud/multipart_part_list.h"
#include "zelkra/storage/cloud/request_crypto.h"
#include "zelkra/storage/object_store/object_store_error.h"

namespace zelkra::storage {
namespace {

constexpr const char* kS3Store = "S3";
constexpr const char* kS3VersionHeader = "x-amz-version-id";

std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// "Code: Message" of an S3 XML error body; empty when the body is not one.
std::string s3_error_detail(const HttpResponse& response) {
  pugi::xml_document doc;
  if (!doc.load_buffer(response.body.data(), response.body.size())) return {};
  const pugi::xml_node error = doc.child("Error");
  if (!error) return {};
  return fmt::format("{}: {}", error.child_value("Code"), error.child_value("Message"));
}

class S3Client {
 public:
  explicit S3Client(S3StoreConfig c)
      : config(std::move(c)), transport(kS3Store, config.http, config.retry) {
    if (config.endpoint) {
      const std::string endpoint = trim_slashes(*config.endpoint);
      if (config.virtual_hosted_style) {
        const size_t scheme = endpoint.find("://");
        bucket_url =
            endpoint.substr(0, scheme + 3) + config.bucket + "." + endpoint.substr(scheme + 3);
      } else {
        bucket_url = endpoint + "/" + config.bucket;
      }
    } else if (config.virtual_hosted_style) {
      bucket_url = fmt::format("https://{}.s3.{}.amazonaws.com", config.bucket, config.region);
    } else {
      bucket_url = fmt::format("https://s3.{}.amazonaws.com/{}", config.region, config.bucket);
    }
  }

  std::string object_url(const ObjectPath& key) const {
    return bucket_url + "/" + uri_encode(key.text(), true);
  }

  HttpResponse send(const HttpRequest& request) const {
    if (!config.credentials) return transport.send(request);
    const std::string payload_hash = sha256_hex(request.body);
    return transport.send(request, [&](HttpRequest& r) {
      sign_sigv4(r, *config.credentials, config.region, "s3", std::chrono::system_clock::now(),
                 payload_hash);
    });
  }

  [[noreturn]] void fail(const ObjectPath& key, const HttpRequest& request,
                         const HttpResponse& response) const {
    throw_response_error(kS3Store, key, request, response, s3_error_detail(response));
  }

  S3StoreConfig config;
  HttpTransport transport;
  std::string bucket_url;
};

class S3MultipartUpload final : public MultipartUpload {
 public:
  S3MultipartUpload(std::shared_ptr<const S3Client> client, ObjectPath key, std::string upload_id)
      : client_(std::move(client)),
        key_(std::move(key)),
        upload_id_(std::move(upload_id)),
        parts_(kS3Store, key_.text()) {}

  ~S3MultipartUpload() override = default;

  std::string debug() const override {
    return fmt::format("S3MultipartUpload {{ key: {}, upload_id: {} }}",
                       core::debug_quote(key_.text()), core::debug_quote(upload_id_));
  }

  void put_part(uint32_t index, std::string_view payload) override {
    parts_.check_part(index);
    HttpRequest request;
    request.method = "PUT";
    request.url = client_->object_url(key_);
    request.query = {{"partNumber", std::to_string(index + 1)}, {"uploadId", upload_id_}};
    request.body = payload;
    const HttpResponse response = client_->send(request);
    if (!response.ok()) client_->fail(key_, request, response);
    auto etag = response.header("etag");
    if (!etag) {
      throw ObjectStoreError::generic(kS3Store,
                                      fmt::format("{} returned no part ETag", request.describe()));
    }
    parts_.record(index, std::string(*etag));
  }

  PutResult complete() override {
    const std::vector<std::string> etags = parts_.ordered_tokens();
    if (etags.empty()) {
      // S3 refuses a completion without parts: the empty object is one plain PUT.
      abort_on_server();
      HttpRequest request;
      request.method = "PUT";
      request.url = client_->object_url(key_);
      const HttpResponse response = client_->send(request);
      if (!response.ok()) client_->fail(key_, request, response);
      parts_.mark_completed();
      return put_result_from_headers(response, kS3VersionHeader);
    }
    std::string body = "<CompleteMultipartUpload>";
    for (size_t i = 0; i < etags.size(); ++i) {
      body += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>", i + 1);
      for (char c : etags[i]) {
        if (c == '"') {
          body += "&quot;";
        } else if (c == '&') {
          body += "&amp;";
        } else if (c == '<') {
          body += "&lt;";
        } else {
          body += c;
        }
      }
      body += "</ETag></Part>";
    }
    body += "</CompleteMultipartUpload>";
    HttpRequest request;
    request.method = "POST";
    request.url = client_->object_url(key_);
    request.query = {{"uploadId", upload_id_}};
    request.body = body;
    const HttpResponse response = client_->send(request);
    if (!response.ok()) client_->fail(key_, request, response);
    // A completion can fail after "200 OK" has been sent: the error is then in the body.
    pugi::xml_document doc;
    doc.load_buffer(response.body.data(), response.body.size());
    if (doc.child("Error")) {
      throw ObjectStoreError::generic(
          kS3Store, fmt::format("{} failed: {}", request.describe(), s3_error_detail(response)));
    }
    PutResult result;
    const pugi::xpath_node etag_node = doc.select_node("/*/ETag");
    const std::string etag = etag_node ? etag_node.node().child_value() : "";
    if (!etag.empty()) result.etag = etag;
    if (auto version = response.header(kS3VersionHeader)) result.version = std::string(*version);
    parts_.mark_completed();
    return result;
  }

  void abort() override {
    if (parts_.abort()) abort_on_server();
  }

 private:
  void abort_on_server() {
    HttpRequest request;
    request.method = "DELETE";
    request.url = client_->object_url(key_);
    request.query = {{"uploadId", upload_id_}};
    const HttpResponse response = client_->send(request);
    // 404: the upload is already gone.
    if (!response.ok() && response.status != 404) client_->fail(key_, request, response);
  }

  std::shared_ptr<const S3Client> client_;
  ObjectPath key_;
  std::string upload_id_;
  MultipartPartList parts_;
};

class S3ObjectStore final : public CloudObjectStore {
 public:
  explicit S3ObjectStore(S3StoreConfig config)
      : CloudObjectStore(kS3Store, "Range"),
        client_(std::make_shared<const S3Client>(std::move(config))) {}

  std::string display() const override {
    return fmt::format("AmazonS3({})", client_->config.bucket);
  }

  std::string debug() const override {
    const auto& c = client_->config;
    return fmt::format(
        "AmazonS3 {{ bucket: {}, region: {}, endpoint: {}, virtual_hosted_style: {} }}",
        core::debug_quote(c.bucket), core::debug_quote(c.region),
        c.endpoint ? core::debug_quote(*c.endpoint) : "None", c.virtual_hosted_style);
  }

  PutResult put(const ObjectPath& key, std::string_view payload,
                const PutOptions& options) override {
    HttpRequest request;
    request.method = "PUT";
    request.url = client_->object_url(key);
    request.body = payload;
    add_put_preconditions(kS3Store, request, options.mode);
    const HttpResponse response = client_->send(request);
    if (response.ok()) return put_result_from_headers(response, kS3VersionHeader);
    throw_if_put_refused(key, options.mode, request, response, s3_error_detail(response));
    client_->fail(key, request, response);
  }

  std::unique_ptr<MultipartUpload> begin_multipart(const ObjectPath& key) override {
    HttpRequest request;
    request.method = "POST";
    request.url = client_->object_url(key);
    request.query = {{"uploads", ""}};
    const HttpResponse response = client_->send(request);
    if (!response.ok()) client_->fail(key, request, response);
    pugi::xml_document doc;
    doc.load_buffer(response.body.data(), response.body.size());
    const std::string upload_id =
        doc.child("InitiateMultipartUploadResult").child_value("UploadId");
    if (upload_id.empty()) {
      throw ObjectStoreError::generic(kS3Store,
                                      fmt::format("{} returned no upload id", request.describe()));
    }
    return std::make_unique<S3MultipartUpload>(client_, key, upload_id);
  }

  void remove(const ObjectPath& key) override {
    // S3 deletes a missing key without complaint; the contract reports NotFound.
    head(key);
    CloudObjectStore::remove(key);
  }

 private:
  HttpResponse send(const HttpRequest& request) const override { return client_->send(request); }

  [[noreturn]] void fail(const ObjectPath& key, const HttpRequest& request,
                         const HttpResponse& response) const override {
    client_->fail(key, request, response);
  }

  std::string object_url(const ObjectPath& key) const override { return client_->object_url(key); }

  void add_read_conditions(HttpRequest& request, const GetOptions& options) const override {
    add_header_read_conditions(request, options, "versionId");
  }

  ObjectMeta metadata_from(const ObjectPath& key, const HttpRequest& request,
                           const HttpResponse& response, const GetOptions&) const override {
    return meta_from_headers(key, response, head_content_length(kS3Store, request, response),
                             kS3VersionHeader);
  }

  ObjectMeta get_metadata_from(const ObjectPath& key, const HttpResponse& response,
                               const GetOptions&) const override {
    return meta_from_headers(key, response, 0, kS3VersionHeader);
  }

  ListingRequest listing_request() const override {
    return {client_->bucket_url,
            {{"list-type", "2"}, {"max-keys", std::to_string(client_->config.list_page_size)}},
            "continuation-token"};
  }

  std::string read_listing_page(const HttpRequest& request, const HttpResponse& response,
                                ListResult& result) const override {
    pugi::xml_document doc;
    if (!doc.load_buffer(response.body.data(), response.body.size())) {
      throw ObjectStoreError::generic(
          kS3Store, fmt::format("{} returned an unreadable listing", request.describe()));
    }
    const pugi::xml_node root = doc.child("ListBucketResult");
    for (const pugi::xml_node item : root.children("Contents")) {
      // Keys that no ObjectPath can produce belong to someone else: skip them.
      auto location = ObjectPath::parse_encoded(item.child_value("Key"));
      if (!location) continue;
      ObjectMeta meta;
      meta.location = std::move(*location);
      meta.size = parse_u64(item.child_value("Size")).value_or(0);
      meta.last_modified = parse_iso8601(item.child_value("LastModified"));
      if (const std::string etag = item.child_value("ETag"); !etag.empty()) meta.etag = etag;
      result.objects.push_back(std::move(meta));
    }
    for (const pugi::xml_node item : root.children("CommonPrefixes")) {
      if (auto p = common_prefix_path(item.child_value("Prefix"))) {
        result.common_prefixes.push_back(*p);
      }
    }
    if (std::string_view(root.child_value("IsTruncated")) != "true") return {};
    std::string token = root.child_value("NextContinuationToken");
    if (token.empty()) {
      throw ObjectStoreError::generic(
          kS3Store,
          fmt::format("{} is truncated without a continuation token", request.describe()));
    }
    return token;
  }

  std::shared_ptr<const S3Client> client_;
};

}  // namespace

std::shared_ptr<ObjectStore> make_s3_store(S3StoreConfig config) {
  if (config.bucket.empty()) throw ObjectStoreError::generic(kS3Store, "missing bucket name");
  if (config.list_page_size == 0) config.list_page_size = 1000;
  check_endpoint(kS3Store, config.endpoint, config.http);
  return std::make_shared<S3ObjectStore>(std::move(config));
}

}  // namespace zelkra::storage
