#include "zelkra/storage/cloud/gcs_object_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "zelkra/core/errors/debug_text.h"
#include "zelkra/core/json/json_writer.h"
#include "zelkra/storage/cloud/cloud_object_store.h"
#include "zelkra/storage/cloud/cloud_response.h"
#include "zelkra/storage/cloud/gcs_credentials.h"
#include "zelkra/storage/cloud/multipart_part_list.h"
#include "zelkra/storage/cloud/request_crypto.h"
#include "zelkra/storage/object_store/object_store_error.h"

namespace zelkra::storage {
namespace {

constexpr const char* kGcsStore = "GCS";
constexpr size_t kComposeSources = 32;

std::string gcs_error_detail(const HttpResponse& response) {
  const auto doc = read_json_body(response.body);
  if (!doc) return {};
  const core::JsonValue* error = core::find_json_member(*doc, "error");
  if (error == nullptr) return {};
  if (const auto* text = std::get_if<std::string>(&error->data)) return *text;
  return json_member_text(*error, "message");
}

const core::JsonValue::Array* json_array_member(const core::JsonValue& object,
                                                std::string_view name) {
  const core::JsonValue* member = core::find_json_member(object, name);
  return member ? std::get_if<core::JsonValue::Array>(&member->data) : nullptr;
}

class GcsClient {
 public:
  explicit GcsClient(GcsStoreConfig c, std::optional<GcsServiceAccountKey> key)
      : config(std::move(c)), transport(kGcsStore, config.http, config.retry) {
    std::string base = config.endpoint.value_or("https://storage.googleapis.com");
    while (base.ends_with('/')) base.pop_back();
    bucket_url = base + "/storage/v1/b/" + uri_encode(config.bucket, false);
    upload_url = base + "/upload/storage/v1/b/" + uri_encode(config.bucket, false) + "/o";
    if (key) tokens = std::make_unique<GcsTokenSource>(std::move(*key));
  }

  std::string object_url(std::string_view name) const {
    return bucket_url + "/o/" + uri_encode(name, false);
  }

  HttpResponse send(HttpRequest request) const {
    if (tokens) request.set_header("Authorization", "Bearer " + tokens->access_token(transport));
    return transport.send(request);
  }

  [[noreturn]] void fail(const ObjectPath& key, const HttpRequest& request,
                         const HttpResponse& response) const {
    throw_response_error(kGcsStore, key, request, response, gcs_error_detail(response));
  }

  core::JsonValue json_body(const HttpRequest& request, const HttpResponse& response) const {
    auto doc = read_json_body(response.body);
    if (!doc || !std::holds_alternative<core::JsonValue::Object>(doc->data)) {
      throw ObjectStoreError::generic(
          kGcsStore, fmt::format("{} returned an unreadable body", request.describe()));
    }
    return std::move(*doc);
  }

  // Media upload of `name`; `if_generation` adds the ifGenerationMatch precondition.
  HttpResponse upload(std::string_view name, std::string_view payload,
                      std::optional<std::string> if_generation) const {
    HttpRequest request;
    request.method = "POST";
    request.url = upload_url;
    request.query = {{"uploadType", "media"}, {"name", std::string(name)}};
    if (if_generation) request.query.emplace_back("ifGenerationMatch", *if_generation);
    request.set_header("Content-Type", "application/octet-stream");
    request.body = payload;
    return send(request);
  }

  void delete_object(std::string_view name, bool missing_ok) const {
    HttpRequest request;
    request.method = "DELETE";
    request.url = object_url(name);
    const HttpResponse response = send(request);
    if (response.ok() || (missing_ok && response.status == 404)) return;
    fail(ObjectPath::from_text(name), request, response);
  }

  // Composes `sources` (at most 32) into `destination`; returns the new object's resource.
  core::JsonValue compose(const std::vector<std::string>& sources,
                          std::string_view destination) const {
    std::string body;
    core::JsonWriter json(body);
    json.begin_object();
    json.key("sourceObjects");
    json.begin_array();
    for (const std::string& source : sources) {
      json.begin_object();
      json.key("name");
      json.string(source);
      json.end_object();
    }
    json.end_array();
    json.key("destination");
    json.begin_object();
    json.key("contentType");
    json.string("application/octet-stream");
    json.end_object();
    json.end_object();
    HttpRequest request;
    request.method = "POST";
    request.url = object_url(destination) + "/compose";
    request.set_header("Content-Type", "application/json");
    request.body = body;
    const HttpResponse response = send(request);
    if (!response.ok()) fail(ObjectPath::from_text(destination), request, response);
    return json_body(request, response);
  }

  GcsStoreConfig config;
  HttpTransport transport;
  std::string bucket_url;
  std::string upload_url;
  std::unique_ptr<GcsTokenSource> tokens;
};

ObjectMeta meta_from_resource(const ObjectPath& key, const core::JsonValue& resource) {
  ObjectMeta meta;
  meta.location = key;
  meta.size = parse_u64(json_member_text(resource, "size")).value_or(0);
  meta.last_modified = parse_iso8601(json_member_text(resource, "updated"));
  if (std::string g = json_member_text(resource, "generation"); !g.empty()) {
    meta.etag = g;
    meta.version = g;
  }
  return meta;
}

PutResult put_result(const core::JsonValue& resource) {
  PutResult result;
  if (std::string g = json_member_text(resource, "generation"); !g.empty()) {
    result.etag = g;
    result.version = g;
  }
  return result;
}

class GcsMultipartUpload final : public MultipartUpload {
 public:
  GcsMultipartUpload(std::shared_ptr<const GcsClient> client, ObjectPath key)
      : client_(std::move(client)),
        key_(std::move(key)),
        prefix_(fmt::format("{}/{}", kGcsUploadPrefix, random_hex(12))),
        parts_(kGcsStore, key_.text()) {}

  std::string debug() const override {
    return fmt::format("GcsMultipartUpload {{ key: {}, parts: {} }}",
                       core::debug_quote(key_.text()), core::debug_quote(prefix_));
  }

  void put_part(uint32_t index, std::string_view payload) override {
    parts_.check_part(index);
    const std::string name = fmt::format("{}/{:05}", prefix_, index);
    const HttpResponse response = client_->upload(name, payload, std::nullopt);
    if (!response.ok()) {
      HttpRequest described;
      described.method = "POST";
      described.url = client_->upload_url;
      client_->fail(key_, described, response);
    }
    parts_.record(index, name);
  }

  PutResult complete() override {
    std::vector<std::string> names = parts_.ordered_tokens();
    PutResult result;
    if (names.empty()) {
      const HttpResponse response = client_->upload(key_.text(), "", std::nullopt);
      HttpRequest described;
      described.method = "POST";
      described.url = client_->upload_url;
      if (!response.ok()) client_->fail(key_, described, response);
      result = put_result(client_->json_body(described, response));
    } else {
      // Rounds of composes of up to 32 objects each, until one group remains.
      std::vector<std::string> created;
      for (int round = 0; names.size() > kComposeSources; ++round) {
        std::vector<std::string> next;
        for (size_t i = 0; i < names.size(); i += kComposeSources) {
          const std::vector<std::string> group(
              names.begin() + static_cast<ptrdiff_t>(i),
              names.begin() + static_cast<ptrdiff_t>(std::min(names.size(), i + kComposeSources)));
          next.push_back(fmt::format("{}/r{}-{:05}", prefix_, round, i / kComposeSources));
          client_->compose(group, next.back());
          created.push_back(next.back());
        }
        names = std::move(next);
      }
      result = put_result(client_->compose(names, key_.text()));
      for (const std::string& name : created) client_->delete_object(name, true);
      delete_parts();
    }
    parts_.mark_completed();
    return result;
  }

  void abort() override {
    if (parts_.abort()) delete_parts();
  }

 private:
  void delete_parts() {
    for (const std::string& name : parts_.recorded_tokens()) client_->delete_object(name, true);
  }

  std::shared_ptr<const GcsClient> client_;
  ObjectPath key_;
  std::string prefix_;
  MultipartPartList parts_;
};

class GcsObjectStore final : public CloudObjectStore {
 public:
  GcsObjectStore(GcsStoreConfig config, std::optional<GcsServiceAccountKey> key)
      : CloudObjectStore(kGcsStore, "Range"),
        client_(std::make_shared<const GcsClient>(std::move(config), std::move(key))) {}

  std::string display() const override {
    return fmt::format("GoogleCloudStorage({})", client_->config.bucket);
  }

  std::string debug() const override {
    const auto& c = client_->config;
    return fmt::format("GoogleCloudStorage {{ bucket: {}, endpoint: {}, service_account: {} }}",
                       core::debug_quote(c.bucket),
                       c.endpoint ? core::debug_quote(*c.endpoint) : "None",
                       client_->tokens ? "Some(..)" : "None");
  }

  PutResult put(const ObjectPath& key, std::string_view payload,
                const PutOptions& options) override {
    const PutMode& mode = options.mode;
    std::optional<std::string> generation;
    if (mode.kind == PutMode::Kind::Create) generation = "0";
    if (mode.kind == PutMode::Kind::Update) {
      if (mode.etag && mode.version && *mode.etag != *mode.version) {
        throw ObjectStoreError::precondition(
            key.text(), "the expected ETag and version name different generations");
      }
      generation = mode.etag ? mode.etag : mode.version;
      if (generation && !parse_u64(*generation)) {
        throw ObjectStoreError::precondition(
            key.text(), fmt::format("{} is not a generation of this store", *generation));
      }
    }
    HttpRequest described;
    described.method = "POST";
    described.url = client_->upload_url;
    const HttpResponse response = client_->upload(key.text(), payload, generation);
    if (response.ok()) return put_result(client_->json_body(described, response));
    if (response.status == 412) {
      const std::string source =
          fmt::format("{} returned HTTP 412: {}", described.describe(), gcs_error_detail(response));
      if (mode.kind == PutMode::Kind::Create) {
        throw ObjectStoreError::already_exists(key.text(), source);
      }
      throw ObjectStoreError::precondition(key.text(), source);
    }
    client_->fail(key, described, response);
  }

  std::unique_ptr<MultipartUpload> begin_multipart(const ObjectPath& key) override {
    return std::make_unique<GcsMultipartUpload>(client_, key);
  }

 private:
  HttpResponse send(const HttpRequest& request) const override { return client_->send(request); }

  [[noreturn]] void fail(const ObjectPath& key, const HttpRequest& request,
                         const HttpResponse& response) const override {
    client_->fail(key, request, response);
  }

  std::string object_url(const ObjectPath& key) const override {
    return client_->object_url(key.text());
  }

  HttpRequest object_request(const ObjectPath& key) const override {
    HttpRequest request;
    request.url = client_->object_url(key.text());
    request.query = {{"alt", "media"}};
    return request;
  }

  // The JSON API reads metadata as a GET of the object's resource.
  HttpRequest metadata_request(const ObjectPath& key) const override {
    HttpRequest request;
    request.url = client_->object_url(key.text());
    return request;
  }

  void add_read_conditions(HttpRequest& request, const GetOptions& options) const override {
    if (options.if_match) request.query.emplace_back("ifGenerationMatch", *options.if_match);
    if (options.if_none_match) {
      request.query.emplace_back("ifGenerationNotMatch", *options.if_none_match);
    }
    if (options.version) request.query.emplace_back("generation", *options.version);
  }

  ObjectMeta metadata_from(const ObjectPath& key, const HttpRequest& request,
                           const HttpResponse& response, const GetOptions& options) const override {
    ObjectMeta meta = meta_from_resource(key, client_->json_body(request, response));
    check_get_conditions(meta, options);
    return meta;
  }

  ObjectMeta get_metadata_from(const ObjectPath& key, const HttpResponse& response,
                               const GetOptions& options) const override {
    ObjectMeta meta;
    meta.location = key;
    if (auto v = response.header("last-modified")) meta.last_modified = parse_http_date(*v);
    if (auto g = response.header("x-goog-generation")) {
      meta.etag = std::string(*g);
      meta.version = std::string(*g);
    }
    check_get_conditions(meta, options);
    return meta;
  }

  ListingRequest listing_request() const override {
    return {client_->bucket_url + "/o",
            {{"maxResults", std::to_string(client_->config.list_page_size)}},
            "pageToken"};
  }

  std::string read_listing_page(const HttpRequest& request, const HttpResponse& response,
                                ListResult& result) const override {
    const core::JsonValue page = client_->json_body(request, response);
    if (const auto* items = json_array_member(page, "items")) {
      for (const core::JsonValue& item : *items) {
        auto location = ObjectPath::parse_encoded(json_member_text(item, "name"));
        if (!location) continue;
        result.objects.push_back(meta_from_resource(*location, item));
      }
    }
    if (const auto* prefixes = json_array_member(page, "prefixes")) {
      for (const core::JsonValue& p : *prefixes) {
        const auto* listed = std::get_if<std::string>(&p.data);
        if (listed == nullptr) continue;
        if (auto path = common_prefix_path(*listed)) result.common_prefixes.push_back(*path);
      }
    }
    return json_member_text(page, "nextPageToken");
  }

  // Pages are sorted each; keep the whole listing sorted even if a server mixes them.
  void finish_listing(ListResult& result) const override {
    std::sort(result.objects.begin(), result.objects.end(),
              [](const ObjectMeta& a, const ObjectMeta& b) { return a.location < b.location; });
    std::sort(result.common_prefixes.begin(), result.common_prefixes.end());
  }

  std::shared_ptr<const GcsClient> client_;
};

}  // namespace

std::shared_ptr<ObjectStore> make_gcs_store(GcsStoreConfig config) {
  if (config.bucket.empty()) throw ObjectStoreError::generic(kGcsStore, "missing bucket name");
  if (config.list_page_size == 0) config.list_page_size = 1000;
  check_endpoint(kGcsStore, config.endpoint, config.http);
  std::optional<GcsServiceAccountKey> key;
  if (config.service_account_key) {
    key = parse_service_account_key(*config.service_account_key);
  } else if (config.service_account_path) {
    // Opening a FIFO would wait for a writer: only a regular file (or a link to one) is read.
    std::error_code ec;
    const auto status = std::filesystem::status(*config.service_account_path, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
      throw ObjectStoreError::generic(
          kGcsStore, fmt::format("the service-account key file {} is not a regular file",
                                 *config.service_account_path));
    }
    std::ifstream in(*config.service_account_path, std::ios::binary);
    if (!in) {
      throw ObjectStoreError::generic(
          kGcsStore,
          fmt::format("cannot read the service-account key file {}", *config.service_account_path));
    }
    std::ostringstream text;
    text << in.rdbuf();
    key = parse_service_account_key(text.str());
  }
  return std::make_shared<GcsObjectStore>(std::move(config), std::move(key));
}

}  // namespace zelkra::storage
