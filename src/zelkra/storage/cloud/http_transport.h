// The HTTP layer shared by the S3, Google Cloud Storage and Azure Blob stores: a request and
// response record, libcurl easy handles kept for connection reuse, request timeouts and the
// retry loop with exponential backoff.
//
// Retried: connection failures, timeouts and other transport errors, and the statuses 408,
// 429 and 5xx. Every attempt is signed afresh (signatures carry the request time). A request
// is retried until it succeeds, `max_retries` retries have been made, or the next attempt
// would start after `retry_timeout` from the first one.
//
// Credentials never appear in errors: a failed request is described by its method, scheme,
// host and path; user info, the query (which may carry a SAS token) and the headers are left
// out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelkra::storage {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;   // scheme://authority/path, the path already percent-encoded
  HttpFields query;  // decoded names and values; encoded when the request is sent
  HttpFields headers;
  std::string_view body;  // owned by the caller for the whole send

  // Replaces a header of the same name (names compare case-insensitively).
  void set_header(std::string_view name, std::string value);
  std::optional<std::string_view> header(std::string_view name) const;
  std::optional<std::string_view> query_value(std::string_view name) const;
  // The URL with the encoded query, as sent.
  std::string full_url() const;
  // "METHOD scheme://host[:port]/path": safe to show in errors.
  std::string describe() const;
};

struct HttpResponse {
  long status = 0;
  HttpFields headers;  // names in lower case
  std::string body;

  std::optional<std::string_view> header(std::string_view lower_name) const;
  bool ok() const noexcept { return status >= 200 && status < 300; }
};

struct HttpSettings {
  std::chrono::milliseconds request_timeout{30'000};
  std::chrono::milliseconds connect_timeout{5'000};
  bool allow_http = false;
};

struct RetryPolicy {
  uint64_t max_retries = 10;
  std::chrono::milliseconds retry_timeout{180'000};
  std::chrono::milliseconds initial_backoff{100};
  std::chrono::milliseconds max_backoff{15'000};
  double backoff_base = 2.0;
};

// ASCII case folding, as header names and the signers' canonical forms use it.
bool ascii_iequals(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view text);

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ (and '/' when `keep_slash`), with
// upper-case hexadecimal digits: the encoding that SigV4 and the cloud APIs expect.
std::string uri_encode(std::string_view text, bool keep_slash);
// "host[:port]" of an absolute URL.
std::string url_authority(std::string_view url);
// The path of an absolute URL ("/" when it has none), as written.
std::string url_path(std::string_view url);

// The user info of a URL ("user:password" before the last '@' of the authority) as the
// byte range [begin, end) of `url`; `end` is the position of that '@'. A text without a
// leading "scheme://" is read from its start, as curl reads an endpoint without a scheme.
struct UrlUserInfo {
  size_t begin = 0;
  size_t end = 0;
};
std::optional<UrlUserInfo> find_url_user_info(std::string_view url);

// Throws Generic when `endpoint` holds a control character (which would cut or bend the
// request URL), carries user info (which would put a password into every error text), or
// is plain HTTP while `settings` do not allow it. Stores check their endpoint when they are
// built, before any request is sent; the message never quotes the endpoint.
void check_endpoint(const std::string& store, const std::optional<std::string>& endpoint,
                    const HttpSettings& settings);

class HttpTransport {
 public:
  using Signer = std::function<void(HttpRequest&)>;

  // `store` names the back end in errors ("S3", "GCS", "Azure").
  HttpTransport(std::string store, HttpSettings settings, RetryPolicy retry);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Sends `request` (signed by `sign` before every attempt) and returns the final response,
  // whatever its status. Throws ObjectStoreError (Generic) when no response arrived within the
  // retries, or when the URL is plain HTTP and plain HTTP is not allowed.
  HttpResponse send(const HttpRequest& request, const Signer& sign = {}) const;

  const HttpSettings& settings() const noexcept { return settings_; }
  const RetryPolicy& retry() const noexcept { return retry_; }
  const std::string& store() const noexcept { return store_; }

 private:
  struct HandlePool;
  std::string store_;
  HttpSettings settings_;
  RetryPolicy retry_;
  std::unique_ptr<HandlePool> handles_;
};

}  // namespace zelkra::storage
