#include "zelkra/storage/open/store_uri.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <stdlib.h>

#include <fstream>

#include "zelkra/storage/object_store/local/local_file_object_store.h"
#include "zelkra/storage/object_store/store_registry.h"
#include "zelkra/storage/open/store_uri_error.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_temp_dir.h"

namespace zelkra::storage {
namespace {

using Kind = StoreUriError::Kind;

// Sets environment variables for one scope and restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

const char* const kSupported =
    "Supported: `memory://<ns>`, `file:///abs?ns=<ns>`, `s3://<bucket>[/<prefix>]?ns=<ns>`, "
    "`gs://<bucket>?ns=<ns>`, `az://<account>/<container>?ns=<ns>`";

std::string bad_ns(std::string_view ns, std::string_view rule) {
  return fmt::format("bad namespace '{}': invalid identifier: namespace '{}' {}", ns, ns, rule);
}

TEST(StoreUri, RefusalsInCheckOrder) {
  const std::string ns64(64, 'a');
  struct Case {
    std::string uri;
    Kind kind;
    std::string text;
  };
  const Case cases[] = {
      // Scheme: exact, case-sensitive prefixes only.
      {"", Kind::UnsupportedScheme, fmt::format("unsupported URI scheme ''. {}", kSupported)},
      {"ftp://x", Kind::UnsupportedScheme,
       fmt::format("unsupported URI scheme 'ftp://x'. {}", kSupported)},
      {"MEMORY://acme", Kind::UnsupportedScheme,
       fmt::format("unsupported URI scheme 'MEMORY://acme'. {}", kSupported)},
      {"S3://b?ns=a", Kind::UnsupportedScheme,
       fmt::format("unsupported URI scheme 'S3://b?ns=a'. {}", kSupported)},
      {"file:./data?ns=a", Kind::UnsupportedScheme,
       fmt::format("unsupported URI scheme 'file:./data?ns=a'. {}", kSupported)},
      {"memory:/", Kind::UnsupportedScheme,
       fmt::format("unsupported URI scheme 'memory:/'. {}", kSupported)},
      {" memory://acme", Kind::UnsupportedScheme,
       fmt::format("unsupported URI scheme ' memory://acme'. {}", kSupported)},
      // In-memory form.
      {"memory://", Kind::InvalidUri,
       "invalid URI 'memory://': memory:// requires a namespace (e.g. memory://acme)"},
      {"memory://Acme", Kind::BadNamespace, bad_ns("Acme", "must start with [a-z0-9]")},
      {"memory://-a", Kind::BadNamespace, bad_ns("-a", "must start with [a-z0-9]")},
      {"memory://a_b", Kind::BadNamespace,
       bad_ns("a_b", "contains invalid char '_' (allowed: [a-z0-9-])")},
      {"memory://acme?ns=x", Kind::BadNamespace,
       bad_ns("acme?ns=x", "contains invalid char '?' (allowed: [a-z0-9-])")},
      {"memory://a\xC3\xA9", Kind::BadNamespace,
       bad_ns("a\xC3\xA9", "contains invalid char '\xC3\xA9' (allowed: [a-z0-9-])")},
      {"memory://" + ns64, Kind::BadNamespace, bad_ns(ns64, "has invalid length (1..=63)")},
      // Local-file form.
      {"file://", Kind::InvalidUri,
       "invalid URI 'file://': file:// requires a directory path (e.g. "
       "file:///var/lib/zelkra?ns=acme or file://./data?ns=acme)"},
      {"file://?ns=a", Kind::InvalidUri, "invalid URI 'file://?ns=a': file:// path is empty"},
      {"file:///data", Kind::MissingParameter,
       "URI 'file:///data' is missing required parameter: ns"},
      {"file:///data?ns=", Kind::BadNamespace, bad_ns("", "has invalid length (1..=63)")},
      {"file:///data?&ns", Kind::BadNamespace, bad_ns("", "has invalid length (1..=63)")},
      // A parameter the form does not read is refused, naming the ones it reads.
      {"file:///data?nsx=a&n=b", Kind::InvalidUri,
       "invalid URI 'file:///data?nsx=a&n=b': unknown parameter 'nsx' (known for file://: ns, "
       "namespace)"},
      {"file:///p?ns=a&mode=ro", Kind::InvalidUri,
       "invalid URI 'file:///p?ns=a&mode=ro': unknown parameter 'mode' (known for file://: ns, "
       "namespace)"},
      {"s3://b?ns=a&service_account=/k.json", Kind::InvalidUri,
       "invalid URI 's3://b?ns=a&service_account=/k.json': unknown parameter 'service_account' "
       "(known for s3://: ns, namespace, region, endpoint, allow_http)"},
      {"gs://b?ns=a&endpoint=x", Kind::InvalidUri,
       "invalid URI 'gs://b?ns=a&endpoint=x': unknown parameter 'endpoint' (known for gs://: ns, "
       "namespace, service_account)"},
      {"az://acct/c?ns=a&region=r", Kind::InvalidUri,
       "invalid URI 'az://acct/c?ns=a&region=r': unknown parameter 'region' (known for az://: "
       "ns, namespace, endpoint, allow_http, use_emulator)"},
      {"s3://b?Region=x&ns=a", Kind::InvalidUri,
       "invalid URI 's3://b?Region=x&ns=a': unknown parameter 'Region' (known for s3://: ns, "
       "namespace, region, endpoint, allow_http)"},
      {"file:///data?ns=a+b", Kind::BadNamespace,
       bad_ns("a b", "contains invalid char ' ' (allowed: [a-z0-9-])")},
      {"file:///data?ns=a%FF", Kind::BadNamespace,
       bad_ns("a\xEF\xBF\xBD", "contains invalid char '\xEF\xBF\xBD' (allowed: [a-z0-9-])")},
      {"file:///d?ns=a?b=c", Kind::BadNamespace,
       bad_ns("a?b=c", "contains invalid char '?' (allowed: [a-z0-9-])")},
      {"file:///data?ns=" + ns64, Kind::BadNamespace, bad_ns(ns64, "has invalid length (1..=63)")},
      // Cloud forms: the URL parser first, then host, container and namespace.
      {"s3:///p?ns=x", Kind::InvalidUri,
       "invalid URI 's3:///p?ns=x': s3:// requires a bucket name"},
      {"gs://?ns=x", Kind::InvalidUri, "invalid URI 'gs://?ns=x': gs:// requires a bucket name"},
      {"az://?ns=x", Kind::InvalidUri,
       "invalid URI 'az://?ns=x': az:// requires a storage account"},
      {"az://acct?ns=x", Kind::InvalidUri,
       "invalid URI 'az://acct?ns=x': az:// requires a container: "
       "`az://<account>/<container>?ns=<ns>`"},
      {"az://acct/?ns=x", Kind::InvalidUri,
       "invalid URI 'az://acct/?ns=x': az:// requires a container: "
       "`az://<account>/<container>?ns=<ns>`"},
      {"s3://b:99999/?ns=Bad", Kind::InvalidUri,
       "invalid URI 's3://b:99999/?ns=Bad': invalid port number"},
      {"s3://b:8x/?ns=a", Kind::InvalidUri, "invalid URI 's3://b:8x/?ns=a': invalid port number"},
      {"s3://:80/?ns=a", Kind::InvalidUri, "invalid URI 's3://:80/?ns=a': empty host"},
      {"s3://user@/p?ns=a", Kind::InvalidUri, "invalid URI 's3://***@/p?ns=a': empty host"},
      {"s3://bu ck/?ns=a", Kind::InvalidUri,
       "invalid URI 's3://bu ck/?ns=a': invalid domain character"},
      {"gs://a<b?ns=a", Kind::InvalidUri, "invalid URI 'gs://a<b?ns=a': invalid domain character"},
      {"s3://a^b?ns=a", Kind::InvalidUri, "invalid URI 's3://a^b?ns=a': invalid domain character"},
      {"s3://[::1?ns=a", Kind::InvalidUri, "invalid URI 's3://[::1?ns=a': invalid IPv6 address"},
      {"s3://[1:2:3]/?ns=a", Kind::InvalidUri,
       "invalid URI 's3://[1:2:3]/?ns=a': invalid IPv6 address"},
      {"s3://bucket/p", Kind::MissingParameter,
       "URI 's3://bucket/p' is missing required parameter: ns"},
      {"s3://bucket/p#?ns=a", Kind::MissingParameter,
       "URI 's3://bucket/p#?ns=a' is missing required parameter: ns"},
      {"gs://bucket?namespace=A", Kind::BadNamespace, bad_ns("A", "must start with [a-z0-9]")},
  };
  for (const Case& c : cases) {
    try {
      parse_store_uri(c.uri);
      ADD_FAILURE() << "accepted: " << c.uri;
    } catch (const StoreUriError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.uri;
      EXPECT_EQ(e.what(), c.text) << c.uri;
    }
  }
}

// Control characters anywhere in a URI (raw or percent-encoded) are refused before anything
// is opened, and no error text or debug form shows the user info of a URI or of an endpoint.
TEST(StoreUri, RefusesControlCharactersAndHidesCredentials) {
  using namespace std::string_literals;
  const std::string user_info =
      "the endpoint must not contain user info (credentials); give credentials through the "
      "environment";
  struct Case {
    std::string uri;
    Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"memory://a\0b"s, Kind::InvalidUri,
       "invalid URI 'memory://a\0b': the URI contains the control character U+0000"s},
      {"file:///tmp/victim\0/../other?ns=x"s, Kind::InvalidUri,
       "invalid URI 'file:///tmp/victim\0/../other?ns=x': the URI contains the control "
       "character U+0000"s},
      {"file:///tmp/a\nb?ns=x", Kind::InvalidUri,
       "invalid URI 'file:///tmp/a\nb?ns=x': the URI contains the control character U+000A"},
      {"file:///tmp/a\xC2\x85?ns=x", Kind::InvalidUri,
       "invalid URI 'file:///tmp/a\xC2\x85?ns=x': the URI contains the control character U+0085"},
      {"file:///tmp/a?ns=x%00", Kind::InvalidUri,
       "invalid URI 'file:///tmp/a?ns=x%00': query parameter 'ns' contains the control "
       "character U+0000"},
      {"file:///tmp/a?n%7Fs=1&ns=x", Kind::InvalidUri,
       "invalid URI 'file:///tmp/a?n%7Fs=1&ns=x': a query parameter name contains the control "
       "character U+007F"},
      {"s3://b\001c?ns=x", Kind::InvalidUri,
       "invalid URI 's3://b\001c?ns=x': the URI contains the control character U+0001"},
      {"s3://b\t/p\n?ns=x", Kind::InvalidUri,
       "invalid URI 's3://b\t/p\n?ns=x': the URI contains the control character U+0009"},
      {"s3://b%0Ac?ns=x", Kind::InvalidUri,
       "invalid URI 's3://b%0Ac?ns=x': the host contains the control character U+000A"},
      {"gs://b/p%C2%85q?ns=x", Kind::InvalidUri,
       "invalid URI 'gs://b/p%C2%85q?ns=x': the path contains the control character U+0085"},
      {"s3://b?ns=x&endpoint=http://127.0.0.1:1%00/evil", Kind::InvalidUri,
       "invalid URI 's3://b?ns=x&endpoint=http://127.0.0.1:1%00/evil': query parameter "
       "'endpoint' contains the control character U+0000"},
      {"az://acct/c?ns=x&endpoint=http://u:PASSWORD@127.0.0.1:1", Kind::InvalidUri,
       "invalid URI 'az://acct/c?ns=x&endpoint=http://***@127.0.0.1:1': " + user_info},
      {"s3://b?endpoint=http%3A%2F%2Fu%3APASSWORD%40h&ns=x", Kind::InvalidUri,
       "invalid URI 's3://b?endpoint=http://***@h&ns=x': " + user_info},
      {"s3://b?ns=x&endpoint=PASSWORD@h:9000", Kind::InvalidUri,
       "invalid URI 's3://b?ns=x&endpoint=***@h:9000': " + user_info},
      {"s3://u:PASSWORD@b", Kind::MissingParameter,
       "URI 's3://***@b' is missing required parameter: ns"},
      {"s3://b?region=x#endpoint=http://u:PASSWORD@h", Kind::MissingParameter,
       "URI 's3://b?region=x#endpoint=http://***@h' is missing required parameter: ns"},
      {"http://u:PASSWORD@h/x", Kind::UnsupportedScheme,
       fmt::format("unsupported URI scheme 'http://***@h/x'. {}", kSupported)},
      // A local path and a namespace are taken as written: an '@' there is no user info.
      {"file:///tmp/u:p@x", Kind::MissingParameter,
       "URI 'file:///tmp/u:p@x' is missing required parameter: ns"},
  };
  for (const Case& c : cases) {
    try {
      parse_store_uri(c.uri);
      ADD_FAILURE() << "accepted: " << c.uri;
    } catch (const StoreUriError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.uri;
      EXPECT_EQ(e.text(), c.text) << c.uri;
      EXPECT_THAT(e.debug(), testing::Not(testing::HasSubstr("PASSWORD"))) << c.uri;
    }
  }

  // An endpoint from the environment is checked when the store is built.
  const std::string uri = "s3://b?ns=x&allow_http=true";
  const std::pair<const char*, std::string> endpoints[] = {
      {"http://u:PASSWORD@127.0.0.1:1", "S3 error: " + user_info},
      {"http://127.0.0.1:1/\x7f", "S3 error: the endpoint contains the control character U+007F"},
  };
  for (const auto& [endpoint, error] : endpoints) {
    ScopedEnv env{{"AWS_ENDPOINT", endpoint}, {"AWS_ENDPOINT_URL", nullptr}};
    EXPECT_THROW_MESSAGE(open_store_uri(uri), StoreUriError,
                         "failed to open backend for '" + uri + "': " + error);
  }
}

TEST(StoreUri, AcceptedForms) {
  const std::string ns63(63, 'z');
  EXPECT_EQ(std::get<MemoryStoreUri>(parse_store_uri("memory://" + ns63)).namespace_, ns63);
  EXPECT_EQ(std::get<MemoryStoreUri>(parse_store_uri("memory://0-a")).namespace_, "0-a");

  struct LocalCase {
    const char* uri;
    const char* path;
    const char* ns;
  };
  const LocalCase locals[] = {
      {"file:///data?ns=a&ns=b", "/data", "b"},
      {"file:///data?namespace=a", "/data", "a"},
      {"file://./data?ns=a", "./data", "a"},
      {"file:///var/lib/x%20y?&&ns=acme&", "/var/lib/x%20y", "acme"},
  };
  for (const LocalCase& c : locals) {
    const auto parsed = std::get<LocalStoreUri>(parse_store_uri(c.uri));
    EXPECT_EQ(parsed.path, c.path) << c.uri;
    EXPECT_EQ(parsed.namespace_, c.ns) << c.uri;
  }

  struct CloudCase {
    const char* uri;
    CloudProvider provider;
    const char* bucket;
    const char* container;
    const char* root;
  };
  const CloudCase clouds[] = {
      {"s3://bucket/a/b/?ns=x", CloudProvider::S3, "bucket", "", "a/b"},
      {"s3://bucket?ns=x", CloudProvider::S3, "bucket", "", "tenants"},
      {"s3://bucket/?ns=x", CloudProvider::S3, "bucket", "", "tenants"},
      {"gs://bucket?ns=x", CloudProvider::Gcs, "bucket", "", "tenants"},
      {"az://acct/c/sub?ns=x", CloudProvider::Azure, "acct", "c", "sub"},
      {"az://acct/c/?ns=x", CloudProvider::Azure, "acct", "c", "tenants"},
      {"az://acct//c//p/q//?ns=x", CloudProvider::Azure, "acct", "c", "p/q"},
      {"s3://b/a/./c/../d?ns=x", CloudProvider::S3, "b", "", "a/d"},
      {"s3://b/a b/%41?ns=x", CloudProvider::S3, "b", "", "a%20b/%41"},
      {"s3://u:p@b:9000/p?ns=x", CloudProvider::S3, "b", "", "p"},
      {"s3://B\xC3\xBC/p?ns=x", CloudProvider::S3, "B%C3%BC", "", "p"},
      {"s3://[0:0::1]/p?ns=x", CloudProvider::S3, "[::1]", "", "p"},
      {"s3://[::ffff:1.2.3.4]?ns=x", CloudProvider::S3, "[::ffff:102:304]", "", "tenants"},
  };
  for (const CloudCase& c : clouds) {
    const auto parsed = std::get<CloudStoreUri>(parse_store_uri(c.uri));
    EXPECT_EQ(parsed.config.provider, c.provider) << c.uri;
    EXPECT_EQ(parsed.config.bucket, c.bucket) << c.uri;
    EXPECT_EQ(parsed.config.container, c.container) << c.uri;
    EXPECT_EQ(parsed.root, c.root) << c.uri;
    EXPECT_EQ(parsed.namespace_, "x") << c.uri;
  }
}

TEST(StoreUri, CloudQuerySettings) {
  auto s3 = [](const char* uri) { return std::get<CloudStoreUri>(parse_store_uri(uri)).config; };
  const CloudStoreConfig full =
      s3("s3://b?ns=a&region=eu-west-1&endpoint=http%3A%2F%2F127.0.0.1%3A9000&allow_http=true"
         "&region=us-east-1");
  EXPECT_EQ(full.region, "us-east-1");
  EXPECT_EQ(full.endpoint, "http://127.0.0.1:9000");
  EXPECT_EQ(full.allow_http, true);
  EXPECT_EQ(full.service_account, std::nullopt);  // not an S3 setting
  EXPECT_EQ(full.use_emulator, std::nullopt);
  // Switches are on only for exactly "1", "yes" or "true"; the last occurrence counts.
  for (const char* off : {"allow_http=TRUE", "allow_http=on", "allow_http=1&allow_http=0",
                          "allow_http=yes&allow_http="}) {
    EXPECT_EQ(s3(fmt::format("s3://b?ns=a&{}", off).c_str()).allow_http, false) << off;
  }
  for (const char* on : {"allow_http=1", "allow_http=yes", "allow_http=0&allow_http=true"}) {
    EXPECT_EQ(s3(fmt::format("s3://b?ns=a&{}", on).c_str()).allow_http, true) << on;
  }
  const auto gcs = std::get<CloudStoreUri>(parse_store_uri("gs://b?ns=a&service_account=/k.json"));
  EXPECT_EQ(gcs.config.service_account, "/k.json");
  EXPECT_EQ(gcs.config.endpoint, std::nullopt);
  EXPECT_EQ(gcs.config.allow_http, std::nullopt);
  const auto az = std::get<CloudStoreUri>(
      parse_store_uri("az://acct/c?ns=a&use_emulator=true&allow_http=1&endpoint=e"));
  EXPECT_EQ(az.config.use_emulator, true);
  EXPECT_EQ(az.config.allow_http, true);
  EXPECT_EQ(az.config.endpoint, "e");
  EXPECT_EQ(az.config.region, std::nullopt);
}

TEST(StoreUri, EnvironmentDurationsAndRetries) {
  using std::chrono::milliseconds;
  struct DurationCase {
    const char* value;
    std::optional<milliseconds> expected;
  };
  const DurationCase durations[] = {
      {"250ms", milliseconds(250)},
      {"30s", milliseconds(30'000)},
      {"30", milliseconds(30'000)},
      {"  30 s  ", milliseconds(30'000)},
      {"+5", milliseconds(5'000)},
      {"7 ms", milliseconds(7)},
      {"1.5s", std::nullopt},
      {"-5", std::nullopt},
      {"5 m", std::nullopt},
      {"ms", std::nullopt},
      {"s", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"5MS", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"\xFF", std::nullopt},
  };
  for (const DurationCase& c : durations) {
    ScopedEnv env{{"ZELKRA_STORE_REQUEST_TIMEOUT", c.value}};
    EXPECT_EQ(env_duration("ZELKRA_STORE_REQUEST_TIMEOUT"), c.expected) << c.value;
  }
  {
    ScopedEnv env{{"ZELKRA_STORE_REQUEST_TIMEOUT", nullptr}};
    EXPECT_EQ(env_duration("ZELKRA_STORE_REQUEST_TIMEOUT"), std::nullopt);
  }

  struct RetryCase {
    const char* max_retries;
    const char* timeout;
    std::optional<std::pair<uint64_t, milliseconds>> expected;
  };
  const RetryCase retries[] = {
      {nullptr, nullptr, std::nullopt},
      {"many", nullptr, std::nullopt},
      {"3", nullptr, std::pair{3u, milliseconds(180'000)}},
      {" +0 ", nullptr, std::pair{0u, milliseconds(180'000)}},
      {nullptr, "20s", std::pair{10u, milliseconds(20'000)}},
      {"many", "500ms", std::pair{10u, milliseconds(500)}},
      {"4", "1", std::pair{4u, milliseconds(1'000)}},
  };
  for (const RetryCase& c : retries) {
    ScopedEnv env{{"ZELKRA_STORE_MAX_RETRIES", c.max_retries},
                  {"ZELKRA_STORE_RETRY_TIMEOUT", c.timeout}};
    const auto config = StoreRetryConfig::from_env();
    ASSERT_EQ(config.has_value(), c.expected.has_value())
        << (c.max_retries ? c.max_retries : "unset") << " " << (c.timeout ? c.timeout : "unset");
    if (!config) continue;
    EXPECT_EQ(config->max_retries, c.expected->first);
    EXPECT_EQ(config->retry_timeout, c.expected->second);
    EXPECT_EQ(config->backoff.initial, milliseconds(100));
    EXPECT_EQ(config->backoff.max, milliseconds(15'000));
    EXPECT_EQ(config->backoff.base, 2.0);
  }

  // The request timeout changes nothing else: plain HTTP stays allowed.
  ScopedEnv env{{"ZELKRA_STORE_REQUEST_TIMEOUT", "5s"},
                {"ZELKRA_STORE_MAX_RETRIES", "2"},
                {"ZELKRA_STORE_RETRY_TIMEOUT", nullptr}};
  const CloudStoreConfig config =
      cloud_store_config(std::get<CloudStoreUri>(parse_store_uri("s3://b?ns=a&allow_http=true")));
  EXPECT_EQ(config.request_timeout, milliseconds(5'000));
  EXPECT_EQ(config.allow_http, true);
  ASSERT_TRUE(config.retry);
  EXPECT_EQ(config.retry->max_retries, 2u);
}

TEST(StoreUri, OpensStores) {
  // Every memory open is a new, empty store.
  const StoreHandle a = open_store_uri("memory://acme");
  const StoreHandle b = open_store_uri("memory://acme");
  EXPECT_EQ(a.paths, (NamespacePaths{"", "acme"}));
  a.store->put(a.paths.join({"k"}), "v");
  EXPECT_THROW(b.store->head(b.paths.join({"k"})), ObjectStoreError);
  EXPECT_FALSE(local_store_registry::contains(a.store));

  TestTempDir tmp;
  const std::string uri = "file://" + (tmp.path() / "data").string() + "?ns=a";
  const StoreHandle local = open_store_uri(uri);
  EXPECT_EQ(local.paths, (NamespacePaths{"", "a"}));
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "data/.zelkra"));
  EXPECT_EQ(local.store->display(), "LocalFileObjectStore(" + (tmp.path() / "data").string() + ")");
  EXPECT_TRUE(local_store_registry::contains(local.store));
  EXPECT_FALSE(local_store_registry::contains(a.store));

  // A directory that cannot be created fails as Backend after every other check.
  std::ofstream(tmp.path() / "file") << "x";
  const std::string blocked = "file://" + (tmp.path() / "file/sub").string() + "?ns=a";
  try {
    open_store_uri(blocked);
    ADD_FAILURE() << "opened " << blocked;
  } catch (const StoreUriError& e) {
    EXPECT_EQ(e.kind(), Kind::Backend);
    EXPECT_THAT(e.what(), testing::StartsWith("failed to open backend for '" + blocked +
                                              "': LocalFileObjectStore error: Not a directory"));
  }

  // A cloud back end that refuses its settings fails as Backend, carrying the builder's text.
  const std::string plain_http = "s3://bucket/p?ns=a&endpoint=http://127.0.0.1:9";
  try {
    open_store_uri(plain_http);
    ADD_FAILURE();
  } catch (const StoreUriError& e) {
    EXPECT_EQ(e.kind(), Kind::Backend);
    EXPECT_EQ(std::string(e.what()),
              "failed to open backend for '" + plain_http +
                  "': S3 error: the endpoint uses plain HTTP, which is not allowed (set "
                  "allow_http)");
  }
}

}  // namespace
}  // namespace zelkra::storage
