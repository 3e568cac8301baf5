#include "zelkra/storage/cloud/http_transport.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>

#include "zelkra/core/text/utf8_text.h"
#include "zelkra/storage/object_store/object_store_error.h"

namespace zelkra::storage {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t write_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t write_header(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<HttpFields*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new response (after 100 Continue or a redirect)
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    headers->emplace_back(ascii_lower(trim(line.substr(0, colon))),
                          std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

// Transport failures worth another attempt; the rest (a malformed URL, an unsupported
// protocol) fail at once.
bool transient(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_NOT_BUILT_IN:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return false;
    default:
      return true;
  }
}

bool retryable_status(long status) { return status == 408 || status == 429 || status >= 500; }

}  // namespace

void HttpRequest::set_header(std::string_view name, std::string value) {
  for (auto& [n, v] : headers) {
    if (ascii_iequals(n, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (ascii_iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string_view> HttpRequest::query_value(std::string_view name) const {
  for (const auto& [n, v] : query) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::string HttpRequest::full_url() const {
  std::string out = url;
  char sep = '?';
  for (const auto& [n, v] : query) {
    out += sep;
    out += uri_encode(n, false);
    out += '=';
    out += uri_encode(v, false);
    sep = '&';
  }
  return out;
}

std::string HttpRequest::describe() const {
  std::string shown = url.substr(0, url.find_first_of("?#"));
  if (const auto user_info = find_url_user_info(shown)) {
    shown.erase(user_info->begin, user_info->end + 1 - user_info->begin);
  }
  return method + " " + shown;
}

std::optional<std::string_view> HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [n, v] : headers) {
    if (n == lower_name) return v;
  }
  return std::nullopt;
}

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~' || (keep_slash && c == '/');
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string url_authority(std::string_view url) {
  const size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string url_path(std::string_view url) {
  const size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return "/";
  rest = rest.substr(slash);
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

std::optional<UrlUserInfo> find_url_user_info(std::string_view url) {
  size_t begin = 0;
  const size_t scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos && scheme_end > 0 &&
      std::isalpha(static_cast<unsigned char>(url[0])) &&
      std::all_of(url.begin(), url.begin() + static_cast<ptrdiff_t>(scheme_end), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      })) {
    begin = scheme_end + 3;
  }
  const size_t authority_end = std::min(url.find_first_of("/?#", begin), url.size());
  const size_t at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < begin) return std::nullopt;
  return UrlUserInfo{begin, at};
}

void check_endpoint(const std::string& store, const std::optional<std::string>& endpoint,
                    const HttpSettings& settings) {
  if (!endpoint) return;
  if (const auto control = core::find_control_character(*endpoint)) {
    throw ObjectStoreError::generic(
        store, fmt::format("the endpoint contains the control character U+{:04X}",
                           static_cast<uint32_t>(*control)));
  }
  if (find_url_user_info(*endpoint)) {
    throw ObjectStoreError::generic(
        store,
        "the endpoint must not contain user info (credentials); give credentials through the "
        "environment");
  }
  if (endpoint->starts_with("http://") && !settings.allow_http) {
    throw ObjectStoreError::generic(
        store, "the endpoint uses plain HTTP, which is not allowed (set allow_http)");
  }
}

// Idle easy handles. A handle keeps its connections open between requests, so reusing it
// saves the TCP (and TLS) handshakes.
struct HttpTransport::HandlePool {
  std::mutex mutex;
  std::vector<CURL*> idle;

  CURL* acquire() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }
  void release(CURL* h) {
    std::lock_guard lock(mutex);
    if (idle.size() < 32) {
      idle.push_back(h);
    } else {
      curl_easy_cleanup(h);
    }
  }
  ~HandlePool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
};

HttpTransport::HttpTransport(std::string store, HttpSettings settings, RetryPolicy retry)
    : store_(std::move(store)),
      settings_(settings),
      retry_(retry),
      handles_(std::make_unique<HandlePool>()) {
  global_init();
}

HttpTransport::~HttpTransport() = default;

namespace {

struct Attempt {
  CURLcode code = CURLE_OK;
  std::string curl_error;
  HttpResponse response;
};

Attempt perform(CURL* h, const HttpRequest& request, const HttpSettings& settings) {
  Attempt attempt;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  const std::string url = request.full_url();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.request_timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, settings.allow_http ? "http,https" : "https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &attempt.response.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, write_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &attempt.response.headers);

  const bool has_body = request.method == "PUT" || request.method == "POST" ||
                        request.method == "PATCH" || !request.body.empty();
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (has_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
  }

  curl_slist* headers = nullptr;
  bool has_content_type = false;
  for (const auto& [n, v] : request.headers) {
    if (ascii_iequals(n, "content-type")) has_content_type = true;
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    const std::string line = v.empty() ? n + ";" : n + ": " + v;
    headers = curl_slist_append(headers, line.c_str());
  }
  // Nothing that is not signed may be added by curl: no default Content-Type for bodies, no
  // "Expect: 100-continue" round trip, no Accept.
  if (has_body && !has_content_type) headers = curl_slist_append(headers, "Content-Type:");
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, "Accept:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  attempt.code = curl_easy_perform(h);
  curl_slist_free_all(headers);
  if (attempt.code != CURLE_OK) {
    attempt.curl_error = error_buffer[0] ? error_buffer : curl_easy_strerror(attempt.code);
    // The message may name the URL with its query; keep only curl's own words.
    if (const size_t pos = attempt.curl_error.find('?'); pos != std::string::npos) {
      attempt.curl_error.resize(pos);
    }
  } else {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &attempt.response.status);
  }
  return attempt;
}

std::chrono::milliseconds backoff_delay(const RetryPolicy& retry, uint64_t retries_done) {
  const double base_ms = static_cast<double>(retry.initial_backoff.count()) *
                         std::pow(retry.backoff_base, static_cast<double>(retries_done));
  const double capped = std::min(base_ms, static_cast<double>(retry.max_backoff.count()));
  thread_local std::minstd_rand rng{std::random_device{}()};
  // Jitter spreads the retries of many clients that failed together.
  std::uniform_real_distribution<double> jitter(0.5, 1.0);
  return std::chrono::milliseconds(static_cast<int64_t>(capped * jitter(rng)));
}

}  // namespace

HttpResponse HttpTransport::send(const HttpRequest& request, const Signer& sign) const {
  if (!settings_.allow_http && request.url.starts_with("http://")) {
    throw ObjectStoreError::generic(
        store_, fmt::format("{}: plain HTTP is not allowed (set allow_http)", request.describe()));
  }
  const auto started = std::chrono::steady_clock::now();
  for (uint64_t retries = 0;; ++retries) {
    HttpRequest signed_request = request;
    if (sign) sign(signed_request);
    CURL* h = handles_->acquire();
    if (h == nullptr) throw ObjectStoreError::generic(store_, "cannot create an HTTP handle");
    Attempt attempt = perform(h, signed_request, settings_);
    handles_->release(h);

    const bool failed = attempt.code != CURLE_OK;
    const bool retry_this =
        failed ? transient(attempt.code) : retryable_status(attempt.response.status);
    if (!retry_this) {
      if (!failed) return std::move(attempt.response);
    } else {
      const auto delay = backoff_delay(retry_, retries);
      const auto elapsed = std::chrono::steady_clock::now() - started;
      if (retries < retry_.max_retries && elapsed + delay < retry_.retry_timeout) {
        std::this_thread::sleep_for(delay);
        continue;
      }
      if (!failed) return std::move(attempt.response);
    }
    std::string reason = attempt.code == CURLE_OPERATION_TIMEDOUT
                             ? fmt::format("timed out (request timeout {} ms): {}",
                                           settings_.request_timeout.count(), attempt.curl_error)
                             : attempt.curl_error;
    throw ObjectStoreError::generic(
        store_, fmt::format("{} failed after {} retries: {}", request.describe(), retries, reason));
  }
}

}  // namespace zelkra::storage
