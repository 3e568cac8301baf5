#include "zelkra/storage/cloud/http_transport.h"

#include <gtest/gtest.h>

#include "zelkra/storage/cloud/s3_object_store.h"
#include "zelkra/storage/object_store/object_store_error.h"
#include "zelkra/storage/testing/loopback_http_server.h"

namespace zelkra::storage {
namespace {

using testing_servers::LoopbackHttpServer;

HttpSettings local_http(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  HttpSettings http;
  http.allow_http = true;
  http.request_timeout = timeout;
  return http;
}

RetryPolicy retries(uint64_t count) {
  RetryPolicy retry;
  retry.max_retries = count;
  retry.initial_backoff = std::chrono::milliseconds(1);
  retry.max_backoff = std::chrono::milliseconds(5);
  return retry;
}

TEST(HttpTransport, RetriesTransientFailuresAndResendsTheBody) {
  struct Case {
    const char* name;
    LoopbackHttpServer::Behaviour behaviour;
    uint64_t max_retries;
    long final_status;
    size_t requests;
  };
  const Case cases[] = {
      {"503 twice, then ok", {2, 503}, 3, 200, 3},
      {"429 once, then ok", {1, 429}, 3, 200, 2},
      {"500 once, then ok", {1, 500}, 1, 200, 2},
      {"dropped connection, then ok", {1, 0}, 3, 200, 2},
      {"retries exhausted: the last answer", {5, 503}, 2, 503, 3},
      {"no retries configured", {1, 503}, 0, 503, 1},
      {"404 is final", {3, 404}, 5, 404, 1},
      {"412 is final", {3, 412}, 5, 412, 1},
  };
  for (const Case& c : cases) {
    LoopbackHttpServer server(c.behaviour);
    HttpTransport transport("S3", local_http(), retries(c.max_retries));
    HttpRequest request;
    request.method = "PUT";
    request.url = server.url();
    request.body = "payload";
    int signed_attempts = 0;
    const HttpResponse response = transport.send(request, [&](HttpRequest& r) {
      r.set_header("x-attempt", std::to_string(++signed_attempts));
    });
    EXPECT_EQ(response.status, c.final_status) << c.name;
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), c.requests) << c.name;
    EXPECT_EQ(signed_attempts, static_cast<int>(c.requests)) << c.name << ": signed per attempt";
    for (const auto& s : seen) EXPECT_EQ(s.body, "payload") << c.name;
  }
}

TEST(HttpTransport, DroppedConnectionsBeyondTheRetriesFail) {
  LoopbackHttpServer server({5, 0});
  HttpTransport transport("S3", local_http(), retries(1));
  HttpRequest request;
  request.url = server.url();
  try {
    transport.send(request);
    FAIL() << "every attempt lost its connection";
  } catch (const ObjectStoreError& e) {
    EXPECT_EQ(e.kind(), ObjectStoreError::Kind::Generic);
    EXPECT_NE(std::string(e.what()).find("failed after 1 retries"), std::string::npos) << e.what();
  }
  EXPECT_EQ(server.seen().size(), 2u);
}

TEST(HttpTransport, RetryTimeoutStopsRetrying) {
  LoopbackHttpServer server({3, 503});
  RetryPolicy retry = retries(10);
  retry.initial_backoff = std::chrono::milliseconds(200);
  retry.max_backoff = std::chrono::milliseconds(200);
  retry.retry_timeout = std::chrono::milliseconds(50);  // shorter than any backoff
  HttpTransport transport("S3", local_http(), retry);
  HttpRequest request;
  request.url = server.url();
  EXPECT_EQ(transport.send(request).status, 503);
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST(HttpTransport, StalledRequestTimesOutWithTheConfiguredTimeout) {
  LoopbackHttpServer server({10, 200, true});
  HttpTransport transport("S3", local_http(std::chrono::milliseconds(300)), retries(1));
  HttpRequest request;
  request.url = server.url("/stalled?secret=never-shown");
  try {
    transport.send(request);
    FAIL() << "the server never answers";
  } catch (const ObjectStoreError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("timed out (request timeout 300 ms)"), std::string::npos) << text;
    EXPECT_EQ(text.find("never-shown"), std::string::npos) << text;
  }
  EXPECT_EQ(server.seen().size(), 2u);  // the first attempt and one retry
}

TEST(HttpTransport, StoresRetryThroughTheSharedLayer) {
  LoopbackHttpServer server({2, 503});
  S3StoreConfig config;
  config.bucket = "b";
  config.endpoint = server.url("");
  config.http = local_http();
  config.retry = retries(3);
  config.credentials = AwsCredentials{"AKID", "secret", std::nullopt};
  const auto store = make_s3_store(config);
  const PutResult put = store->put(ObjectPath::from_text("k"), "bytes");
  EXPECT_FALSE(put.etag.has_value());  // the loopback server sends none
  ASSERT_EQ(server.seen().size(), 3u);
  EXPECT_EQ(server.seen()[2].target, "/b/k");

  LoopbackHttpServer failing({10, 503});
  config.endpoint = failing.url("");
  config.retry = retries(1);
  EXPECT_THROW(make_s3_store(config)->put(ObjectPath::from_text("k"), "bytes"), ObjectStoreError);
  EXPECT_EQ(failing.seen().size(), 2u);
}

TEST(HttpTransport, RefusesPlainHttpUnlessAllowed) {
  HttpTransport transport("S3", HttpSettings{}, retries(0));
  HttpRequest request;
  request.url = "http://127.0.0.1:1/x";
  EXPECT_THROW(transport.send(request), ObjectStoreError);
}

TEST(HttpTransport, FindsUserInfoAndLeavesItOutOfDescriptions) {
  struct Case {
    std::string_view url;
    std::optional<std::string_view> user_info;
  };
  const Case cases[] = {
      {"http://u:p@h:1/x", "u:p"},
      // The last '@' of the authority ends the user info.
      {"http://u:p@x@h/x@y", "u:p@x"},
      {"https://token@h", "token"},
      // An endpoint written without a scheme.
      {"u:p@h:9000", "u:p"},
      {"http://h/a@b", std::nullopt},
      {"http://h?x=@", std::nullopt},
      {"http://h#@", std::nullopt},
      {"h:9000", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto found = find_url_user_info(c.url);
    std::optional<std::string_view> user_info;
    if (found) user_info = c.url.substr(found->begin, found->end - found->begin);
    EXPECT_EQ(user_info, c.user_info) << c.url;
  }
  HttpRequest request;
  request.url = "http://u:PASSWORD@127.0.0.1:1/zbucket?x=1";
  EXPECT_EQ(request.describe(), "GET http://127.0.0.1:1/zbucket");
}

TEST(HttpTransport, EncodesUrls) {
  EXPECT_EQ(uri_encode("a b/c~d%e+é", true), "a%20b/c~d%25e%2B%C3%A9");
  EXPECT_EQ(uri_encode("a/b", false), "a%2Fb");
  EXPECT_EQ(url_authority("http://127.0.0.1:9000/b/k?x=1"), "127.0.0.1:9000");
  EXPECT_EQ(url_path("http://127.0.0.1:9000/b/k?x=1"), "/b/k");
  EXPECT_EQ(url_path("https://host"), "/");
  HttpRequest request;
  request.url = "https://h/p";
  request.query = {{"prefix", "a b/"}, {"uploads", ""}};
  EXPECT_EQ(request.full_url(), "https://h/p?prefix=a%20b%2F&uploads=");
}

}  // namespace
}  // namespace zelkra::storage
