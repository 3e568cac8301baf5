/*
 * Turns object store calls into Azure Blob requests and the replies back into metadata, listing
 * pages or errors. make_azure_store settles the configuration and builds the store. The store and
 * its multipart uploads share one constant AzureClient, which forms URLs, adds the version header
 * and SAS fields, signs, and hands the request to the transport. The overrides in the store supply
 * the Azure-specific parts of reading and listing to the common cloud base class.
 */
#include "zelkra/storage/cloud/azure_blob_object_store.h"

#include <fmt/format.h>

#include <pugixml.hpp>

#include "zelkra/core/codec/base64.h"
#include "zelkra/core/errors/debug_text.h"
#include "zelkra/storage/cloud/azure_shared_key.h"
#include "zelkra/storage/cloud/cloud_object_store.h"
#include "zelkra/storage/cloud/cloud_response.h"
#include "zelkra/storage/cloud/multipart_part_list.h"
#include "zelkra/storage/cloud/request_crypto.h"
#include "zelkra/storage/object_store/object_store_error.h"

namespace zelkra::storage {
namespace {

constexpr const char* kStore = "Azure";
constexpr const char* kApiVersion = "2021-08-06";
constexpr const char* kVersionHeader = "x-ms-version-id";

// Decodes "a%2Fb" to "a/b". A '+' stays a '+', which matters for base64 text in a signature, and
// an incomplete or malformed escape is copied as it stands.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const std::string hex(s.substr(i + 1, 2));
      char* end = nullptr;
      const long v = std::strtol(hex.c_str(), &end, 16);
      // Both characters must be hex digits: for "%4G" the parse stops after the 4, so the percent
      // sign is kept as text.
      if (end == hex.c_str() + 2) {
        out += static_cast<char>(v);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Splits "?sv=1&sig=a%2Bb%3D" into sv = "1" and sig = "a+b=". Values are decoded because query
// fields are held and signed in raw form. Empty pieces are skipped, and a name without '=' gets an
// empty value.
HttpFields parse_sas(std::string_view sas) {
  if (sas.starts_with('?')) sas.remove_prefix(1);
  HttpFields out;
  while (!sas.empty()) {
    const size_t amp = sas.find('&');
    const std::string_view piece = sas.substr(0, amp);
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      out.emplace_back(percent_decode(piece.substr(0, eq)),
                       eq == std::string_view::npos ? "" : percent_decode(piece.substr(eq + 1)));
    }
    // Must come before the next line: npos + 1 wraps to 0, nothing would be removed and the loop
    // would not end.
    if (amp == std::string_view::npos) break;
    sas.remove_prefix(amp + 1);
  }
  return out;
}

// Gives "code: message", the code alone, or an empty string. The header's code wins over the one
// in the XML body; a reply to a HEAD request has no body, so the header is then the only source.
std::string error_detail(const HttpResponse& response) {
  std::string code(response.header("x-ms-error-code").value_or(""));
  pugi::xml_document doc;
  if (doc.load_buffer(response.body.data(), response.body.size())) {
    const pugi::xml_node error = doc.child("Error");
    if (error) {
      if (code.empty()) code = error.child_value("Code");
      std::string message = error.child_value("Message");
      // The message repeats a request id and time on later lines; the first line says it.
      message = message.substr(0, message.find('\n'));
      if (!message.empty()) return code + ": " + message;
    }
  }
  return code;
}

// Holds what requests have in common: the container URL, the credentials and the transport. The
// constructor fills it in, and it is then shared as a const object by the store and its uploads.
class AzureClient {
 public:
  explicit AzureClient(AzureStoreConfig c)
      : config(std::move(c)), transport(kStore, config.http, config.retry) {
    std::string base;
    if (config.use_emulator) {
      base = config.endpoint.value_or(kAzureEmulatorEndpoint);
      while (base.ends_with('/')) base.pop_back();
      base += "/" + config.account;
    } else if (config.endpoint) {
      base = *config.endpoint;
      while (base.ends_with('/')) base.pop_back();
    } else {
      base = fmt::format("https://{}.blob.core.windows.net", config.account);
    }
    container_url = base + "/" + uri_encode(config.container, false);
    if (config.sas_token) sas = parse_sas(*config.sas_token);
    // Decoding here makes a malformed key fail while the store is being built, before any request
    // is sent.
    if (config.access_key) {
      try {
        key = core::base64_decode(*config.access_key);
      } catch (const core::Base64Error&) {
        // The decoder's text quotes a character of the key: never show it.
        throw ObjectStoreError::generic(kStore, "the account key is not valid base64");
      }
    }
  }

  std::string blob_url(const ObjectPath& key) const {
    return container_url + "/" + uri_encode(key.text(), true);
  }

  // Works on its own copy of the request. The caller's request, which is later handed to fail,
  // therefore carries neither the SAS fields nor the signature.
  HttpResponse send(HttpRequest request) const {
    request.set_header("x-ms-version", kApiVersion);
    // Added before signing, since the signature covers the query.
    for (const auto& field : sas) request.query.push_back(field);
    return transport.send(request, [&](HttpRequest& r) {
      // The date has to be set before the signature, which covers the x-ms-* headers. With no
      // account key the request goes out without an Authorization header.
      r.set_header("x-ms-date", format_http_date(std::chrono::system_clock::now()));
      if (!key.empty()) sign_azure_shared_key(r, config.account, key);
    });
  }

  [[noreturn]] void fail(const ObjectPath& path, const HttpRequest& request,
                         const HttpResponse& response) const {
    throw_response_error(kStore, path, request, response, error_detail(response));
  }

  AzureStoreConfig config;
  // Must stay declared after config: members are initialised in declaration order, and the
  // constructor builds the transport from config.http and config.retry.
  HttpTransport transport;
  std::string container_url;
  HttpFields sas;
  std::string key;  // decoded account key; empty for SAS or anonymous access
};

// Block ids of one blob must all have the same length: a fixed-width text of the upload's
// random id and the part index, base64-encoded.
std::string block_id(const std::string& upload_id, uint32_t index) {
  // Part 7 of upload "ab12" is encoded from "ab12-00007". The width stays the same up to index
  // 99999; a sixth digit would change the length.
  return core::base64_encode(fmt::format("{}-{:05}", upload_id, index));
}

// Starting an upload sends nothing: put_part stores blocks that are not yet visible as a blob, and
// complete commits them as one. The random id keeps the blocks of two uploads to the same key
// apart.
class AzureMultipartUpload final : public MultipartUpload {
 public:
  AzureMultipartUpload(std::shared_ptr<const AzureClient> client, ObjectPath key)
      : client_(std::move(client)),
        key_(std::move(key)),
        upload_id_(random_hex(8)),
        parts_(kStore, key_.text()) {}

  std::string debug() const override {
    return fmt::format("AzureMultipartUpload {{ key: {}, upload_id: {} }}",
                       core::debug_quote(key_.text()), core::debug_quote(upload_id_));
  }

  void put_part(uint32_t index, std::string_view payload) override {
    parts_.check_part(index);
    HttpRequest request;
    request.method = "PUT";
    request.url = client_->blob_url(key_);
    const std::string id = block_id(upload_id_, index);
    request.query = {{"comp", "block"}, {"blockid", id}};
    request.body = payload;
    const HttpResponse response = client_->send(request);
    if (!response.ok()) client_->fail(key_, request, response);
    // Recorded only once the service has accepted the block, so a part that failed does not count
    // as stored.
    parts_.record(index, id);
  }

  PutResult complete() override {
    // The order of this list decides the order of the bytes in the blob, whatever order the parts
    // were sent in.
    const std::vector<std::string> ids = parts_.ordered_tokens();
    std::string body = R"(<?xml version="1.0" encoding="utf-8"?><BlockList>)";
    // Base64 uses no character that XML needs escaped. "Latest" makes the service look for the
    // block among the uncommitted ones first.
    for (const std::string& id : ids) body += "<Latest>" + id + "</Latest>";
    body += "</BlockList>";
    HttpRequest request;
    request.method = "PUT";
    request.url = client_->blob_url(key_);
    request.query = {{"comp", "blocklist"}};
    request.body = body;
    const HttpResponse response = client_->send(request);
    if (!response.ok()) client_->fail(key_, request, response);
    // Reached only after a successful reply; fail throws, so a refused commit does not mark the
    // upload as completed.
    parts_.mark_completed();
    return put_result_from_headers(response, kVersionHeader);
  }

  void abort() override { parts_.abort(); }

 private:
  std::shared_ptr<const AzureClient> client_;
  ObjectPath key_;
  std::string upload_id_;
  MultipartPartList parts_;
};

// Hands the base class "x-ms-range" as its range header. Uploads hold their own reference to the
// client, so they can outlive the store.
class AzureBlobObjectStore final : public CloudObjectStore {
 public:
  explicit AzureBlobObjectStore(AzureStoreConfig config)
      : CloudObjectStore(kStore, "x-ms-range"),
        client_(std::make_shared<const AzureClient>(std::move(config))) {}

  std::string display() const override {
    return fmt::format("MicrosoftAzure({}/{})", client_->config.account, client_->config.container);
  }

  // Leaves out the access key and the SAS token; fields added here must not reveal them.
  std::string debug() const override {
    const auto& c = client_->config;
    return fmt::format(
        "MicrosoftAzure {{ account: {}, container: {}, endpoint: {}, use_emulator: {} }}",
        core::debug_quote(c.account), core::debug_quote(c.container),
        c.endpoint ? core::debug_quote(*c.endpoint) : "None", c.use_emulator);
  }

  PutResult put(const ObjectPath& key, std::string_view payload,
                const PutOptions& options) override {
    HttpRequest request;
    request.method = "PUT";
    request.url = client_->blob_url(key);
    request.body = payload;
    request.set_header("x-ms-blob-type", "BlockBlob");
    // Has to come before send, because If-Match and If-None-Match are part of the signed text.
    add_put_preconditions(kStore, request, options.mode);
    const HttpResponse response = client_->send(request);
    if (response.ok()) return put_result_from_headers(response, kVersionHeader);
    // Tried first, so that a failed precondition gets its own kind of error. If it returns, fail
    // throws the general one, which is why no return value follows.
    throw_if_put_refused(key, options.mode, request, response, error_detail(response));
    client_->fail(key, request, response);
  }

  std::unique_ptr<MultipartUpload> begin_multipart(const ObjectPath& key) override {
    return std::make_unique<AzureMultipartUpload>(client_, key);
  }

 private:
  HttpResponse send(const HttpRequest& request) const override { return client_->send(request); }

  [[noreturn]] void fail(const ObjectPath& key, const HttpRequest& request,
                         const HttpResponse& response) const override {
    client_->fail(key, request, response);
  }

  std::string object_url(const ObjectPath& key) const override { return client_->blob_url(key); }

  void add_read_conditions(HttpRequest& request, const GetOptions& options) const override {
    add_header_read_conditions(request, options, "versionid");
  }

  ObjectMeta metadata_from(const ObjectPath& key, const HttpRequest& request,
                           const HttpResponse& response, const GetOptions&) const override {
    return meta_from_headers(key, response, head_content_length(kStore, request, response),
                             kVersionHeader);
  }

  ObjectMeta get_metadata_from(const ObjectPath& key, const HttpResponse& response,
                               const GetOptions&) const override {
    // Passes 0 where metadata_from passes the content length: the Content-Length of a ranged reply
    // counts only the bytes sent, not the whole blob.
    return meta_from_headers(key, response, 0, kVersionHeader);
  }

  // "marker" names the query field that carries the text returned by read_listing_page into the
  // request for the next page.
  ListingRequest listing_request() const override {
    return {client_->container_url,
            {{"restype", "container"},
             {"comp", "list"},
             {"maxresults", std::to_string(client_->config.list_page_size)}},
            "marker"};
  }

  std::string read_listing_page(const HttpRequest& request, const HttpResponse& response,
                                ListResult& result) const override {
    pugi::xml_document doc;
    if (!doc.load_buffer(response.body.data(), response.body.size())) {
      throw ObjectStoreError::generic(
          kStore, fmt::format("{} returned an unreadable listing", request.describe()));
    }
    // A missing node is an empty handle in pugixml, so a listing without blobs just runs the loops
    // zero times.
    const pugi::xml_node root = doc.child("EnumerationResults");
    const pugi::xml_node blobs = root.child("Blobs");
    for (const pugi::xml_node blob : blobs.children("Blob")) {
      auto location = ObjectPath::parse_encoded(blob.child_value("Name"));
      // A name that is not a valid object path is left out of the result and does not fail the
      // listing.
      if (!location) continue;
      const pugi::xml_node props = blob.child("Properties");
      ObjectMeta meta;
      meta.location = std::move(*location);
      meta.size = parse_u64(props.child_value("Content-Length")).value_or(0);
      meta.last_modified = parse_http_date(props.child_value("Last-Modified"));
      std::string etag = props.child_value("Etag");
      // Listings give the ETag bare; headers give it quoted. Report the header form.
      if (!etag.empty() && etag.front() != '"') etag = "\"" + etag + "\"";
      if (!etag.empty()) meta.etag = etag;
      if (const std::string v = blob.child_value("VersionId"); !v.empty()) meta.version = v;
      result.objects.push_back(std::move(meta));
    }
    for (const pugi::xml_node p : blobs.children("BlobPrefix")) {
      if (auto path = common_prefix_path(p.child_value("Name"))) {
        result.common_prefixes.push_back(*path);
      }
    }
    // Empty when the element is missing or blank, which is how the service marks the last page.
    return root.child_value("NextMarker");
  }

  std::shared_ptr<const AzureClient> client_;
};

}  // namespace

std::shared_ptr<ObjectStore> make_azure_store(AzureStoreConfig config) {
  if (config.account.empty()) throw ObjectStoreError::generic(kStore, "missing account name");
  if (config.container.empty()) throw ObjectStoreError::generic(kStore, "missing container name");
  // The service refuses a maxresults of 0, so 0 is taken to mean the default.
  if (config.list_page_size == 0) config.list_page_size = 5000;
  if (config.use_emulator) {
    // Must happen before check_endpoint, which would otherwise refuse the emulator's plain HTTP
    // address.
    config.http.allow_http = true;
    // A given SAS token must stand alone: with a key filled in as well, send would also sign the
    // request.
    if (!config.access_key && !config.sas_token) config.access_key = azure_emulator_account_key();
  }
  check_endpoint(kStore, config.endpoint, config.http);
  // Builds the client too, so a key that is not valid base64 throws from here.
  return std::make_shared<AzureBlobObjectStore>(std::move(config));
}

}  // namespace zelkra::storage
