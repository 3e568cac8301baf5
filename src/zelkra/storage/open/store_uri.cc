#include "zelkra/storage/open/store_uri.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <initializer_list>

#include "zelkra/core/errors/core_error.h"
#include "zelkra/core/text/utf8_text.h"
#include "zelkra/storage/cloud/http_transport.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/object_store/local/local_file_object_store.h"
#include "zelkra/storage/object_store/store_registry.h"
#include "zelkra/storage/open/store_uri_error.h"
#include "zelkra/storage/open/url_parser.h"

namespace zelkra::storage {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool is_namespace_start(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Validates `name` as the namespace of `uri`; BadNamespace carries the CoreError's text.
std::string checked_namespace(std::string_view name) {
  try {
    return validate_namespace(name);
  } catch (const core::CoreError& e) {
    throw StoreUriError::bad_namespace(std::string(name), e.what());
  }
}

// Control characters (U+0000-U+001F, U+007F-U+009F) have no place in any part of a store
// URI: a NUL would cut a path or a request URL short, so that another directory or object
// than the one named would be used, and the others bend paths, headers and messages.
void refuse_control_characters(std::string_view uri, std::string_view text,
                               std::string_view where) {
  if (const auto control = core::find_control_character(text)) {
    throw StoreUriError::invalid_uri(
        std::string(uri), fmt::format("{} contains the control character U+{:04X}", where,
                                      static_cast<uint32_t>(*control)));
  }
}

// The decoded pairs of a query, refused when a name or a value holds a control character
// (percent-encoded ones included).
std::vector<std::pair<std::string, std::string>> checked_query(std::string_view uri,
                                                               std::string_view query) {
  auto pairs = parse_form_urlencoded(query);
  for (const auto& [key, value] : pairs) {
    refuse_control_characters(uri, key, "a query parameter name");
    refuse_control_characters(uri, value, fmt::format("query parameter '{}'", key));
  }
  return pairs;
}

// A query parameter the form does not read is refused rather than ignored: a misspelt or
// unsupported setting (a mode, a region for the wrong cloud) must not open the store without it.
[[noreturn]] void refuse_unknown_parameter(std::string_view uri, std::string_view key,
                                           std::string_view scheme,
                                           std::initializer_list<std::string_view> known) {
  throw StoreUriError::invalid_uri(
      std::string(uri), fmt::format("unknown parameter '{}' (known for {}: {})", key, scheme,
                                    fmt::join(known, ", ")));
}

bool is_switch_on(std::string_view value) {
  return value == "1" || value == "yes" || value == "true";
}

MemoryStoreUri parse_memory(std::string_view uri) {
  refuse_control_characters(uri, uri, "the URI");
  const std::string_view rest = uri.substr(9);
  if (rest.empty()) {
    throw StoreUriError::invalid_uri(std::string(uri),
                                     "memory:// requires a namespace (e.g. memory://acme)");
  }
  return {checked_namespace(rest)};
}

LocalStoreUri parse_local(std::string_view uri) {
  refuse_control_characters(uri, uri, "the URI");
  const std::string_view rest = uri.substr(7);
  if (rest.empty()) {
    throw StoreUriError::invalid_uri(
        std::string(uri),
        "file:// requires a directory path (e.g. file:///var/lib/zelkra?ns=acme or "
        "file://./data?ns=acme)");
  }
  const size_t question = rest.find('?');
  if (question == 0) throw StoreUriError::invalid_uri(std::string(uri), "file:// path is empty");
  LocalStoreUri out;
  out.path = std::string(rest.substr(0, question));
  std::optional<std::string> ns;
  if (question != std::string_view::npos) {
    for (auto& [key, value] : checked_query(uri, rest.substr(question + 1))) {
      if (key == "ns" || key == "namespace") {
        ns = std::move(value);
      } else {
        refuse_unknown_parameter(uri, key, "file://", {"ns", "namespace"});
      }
    }
  }
  if (!ns) throw StoreUriError::missing_parameter("ns", std::string(uri));
  out.namespace_ = checked_namespace(*ns);
  return out;
}

CloudStoreUri parse_cloud(std::string_view uri, CloudProvider provider) {
  refuse_control_characters(uri, uri, "the URI");
  Url url;
  try {
    url = parse_url(uri);
  } catch (const UrlParseError& e) {
    throw StoreUriError::invalid_uri(std::string(uri), e.what());
  }
  CloudStoreUri out;
  out.config.provider = provider;
  if (!url.host || url.host->empty()) {
    const char* reason = provider == CloudProvider::S3    ? "s3:// requires a bucket name"
                         : provider == CloudProvider::Gcs ? "gs:// requires a bucket name"
                                                          : "az:// requires a storage account";
    throw StoreUriError::invalid_uri(std::string(uri), reason);
  }
  refuse_control_characters(uri, url_percent_decode(*url.host), "the host");
  refuse_control_characters(uri, url_percent_decode(url.path), "the path");
  out.config.bucket = *url.host;
  std::string_view path = url.path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (provider == CloudProvider::Azure) {
    const size_t slash = path.find('/');
    out.config.container = std::string(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (out.config.container.empty()) {
      throw StoreUriError::invalid_uri(
          std::string(uri), "az:// requires a container: `az://<account>/<container>?ns=<ns>`");
    }
  }
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  out.root = path.empty() ? "tenants" : std::string(path);

  std::optional<std::string> ns;
  CloudStoreConfig& c = out.config;
  for (auto& [key, value] : checked_query(uri, url.query.value_or(""))) {
    if (key == "ns" || key == "namespace") {
      ns = std::move(value);
    } else if (provider == CloudProvider::S3 && key == "region") {
      c.region = std::move(value);
    } else if (provider != CloudProvider::Gcs && key == "endpoint") {
      c.endpoint = std::move(value);
    } else if (provider != CloudProvider::Gcs && key == "allow_http") {
      c.allow_http = is_switch_on(value);
    } else if (provider == CloudProvider::Gcs && key == "service_account") {
      c.service_account = std::move(value);
    } else if (provider == CloudProvider::Azure && key == "use_emulator") {
      c.use_emulator = is_switch_on(value);
    } else if (provider == CloudProvider::S3) {
      refuse_unknown_parameter(uri, key, "s3://",
                               {"ns", "namespace", "region", "endpoint", "allow_http"});
    } else if (provider == CloudProvider::Gcs) {
      refuse_unknown_parameter(uri, key, "gs://", {"ns", "namespace", "service_account"});
    } else {
      refuse_unknown_parameter(uri, key, "az://",
                               {"ns", "namespace", "endpoint", "allow_http", "use_emulator"});
    }
  }
  if (!ns) throw StoreUriError::missing_parameter("ns", std::string(uri));
  out.namespace_ = checked_namespace(*ns);
  // Credentials in the endpoint would travel into every request error; they belong in the
  // environment, which the builder reads.
  if (c.endpoint && find_url_user_info(*c.endpoint)) {
    throw StoreUriError::invalid_uri(
        std::string(uri),
        "the endpoint must not contain user info (credentials); give credentials through the "
        "environment");
  }
  return out;
}

}  // namespace

std::string validate_namespace(std::string_view name) {
  if (name.empty() || name.size() > 63) {
    throw core::CoreError::invalid_id(
        fmt::format("namespace '{}' has invalid length (1..=63)", name));
  }
  if (!is_namespace_start(name.front())) {
    throw core::CoreError::invalid_id(fmt::format("namespace '{}' must start with [a-z0-9]", name));
  }
  for (size_t pos = 0; pos < name.size();) {
    const size_t len = core::utf8_char_length(name, pos);
    const char c = name[pos];
    if (len != 1 || !(is_namespace_start(c) || c == '-')) {
      throw core::CoreError::invalid_id(
          fmt::format("namespace '{}' contains invalid char '{}' (allowed: [a-z0-9-])", name,
                      core::utf8_lossy(name.substr(pos, len))));
    }
    pos += len;
  }
  return std::string(name);
}

ParsedStoreUri parse_store_uri(std::string_view uri) {
  if (uri.size() > 8 && starts_with(uri, "memory://")) return parse_memory(uri);
  if (starts_with(uri, "file://")) return parse_local(uri);
  if (starts_with(uri, "s3://")) return parse_cloud(uri, CloudProvider::S3);
  if (starts_with(uri, "gs://")) return parse_cloud(uri, CloudProvider::Gcs);
  if (starts_with(uri, "az://")) return parse_cloud(uri, CloudProvider::Azure);
  throw StoreUriError::unsupported_scheme(std::string(uri));
}

CloudStoreConfig cloud_store_config(const CloudStoreUri& parsed) {
  CloudStoreConfig config = parsed.config;
  config.request_timeout = env_duration("ZELKRA_STORE_REQUEST_TIMEOUT");
  config.retry = StoreRetryConfig::from_env();
  return config;
}

StoreHandle open_store_uri(std::string_view uri) {
  const ParsedStoreUri parsed = parse_store_uri(uri);
  if (const auto* memory = std::get_if<MemoryStoreUri>(&parsed)) {
    return {std::make_shared<InMemoryObjectStore>(), {"", memory->namespace_}};
  }
  if (const auto* local = std::get_if<LocalStoreUri>(&parsed)) {
    std::shared_ptr<LocalFileObjectStore> store;
    try {
      store = LocalFileObjectStore::open(local->path);
    } catch (const ObjectStoreError& e) {
      throw StoreUriError::backend(e, std::string(uri));
    }
    local_store_registry::register_store(store);
    return {std::move(store), {"", local->namespace_}};
  }
  const auto& cloud = std::get<CloudStoreUri>(parsed);
  try {
    return {open_cloud_store(cloud_store_config(cloud)), {cloud.root, cloud.namespace_}};
  } catch (const ObjectStoreError& e) {
    throw StoreUriError::backend(e, std::string(uri));
  }
}

}  // namespace zelkra::storage
