/*
 * Checks the HTTP conversions against literal values, without a network: dates, JSON bodies, GET
 * bodies and refused puts. Most tests walk a table of cases and attach the input or case name to a
 * failed check, so the offending row can be found. Hand-built responses stand in for a server's,
 * and the error tests look at both the kind of the exception and part of its message.
 */
#include "zelkra/storage/cloud/cloud_response.h"

#include <gtest/gtest.h>

#include "zelkra/storage/object_store/object_store_error.h"

namespace zelkra::storage {
namespace {

using std::chrono::system_clock;

// Builds the expected time in the clock's own tick, as parse_iso8601() does, so the comparisons
// hold on clocks coarser than a nanosecond.
system_clock::time_point at(int64_t seconds, int64_t nanos = 0) {
  return system_clock::time_point(std::chrono::seconds(seconds)) +
         std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(nanos));
}

TEST(CloudResponse, HttpDatesRoundTrip) {
  const std::pair<const char*, int64_t> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
      {"Mon, 14 Dec 2026 08:38:12 GMT", 1797237492},
      {"Sun, 07 Feb 2106 06:28:16 GMT", 4294967296},  // past 32-bit seconds
  };
  // Each row is read and written back, so its text must be canonical: correct day name, two-digit
  // fields and "GMT". The row at -1 covers the rounding of times before the epoch.
  for (const auto& [text, seconds] : cases) {
    EXPECT_EQ(parse_http_date(text), at(seconds)) << text;
    EXPECT_EQ(format_http_date(at(seconds)), text);
  }
  // Fractions of a second are dropped when written; month names are read in any case.
  EXPECT_EQ(format_http_date(at(-1, 500'000'000)), "Wed, 31 Dec 1969 23:59:59 GMT");
  EXPECT_EQ(parse_http_date("Sun, 06 NOV 1994 08:49:37 GMT"), at(784111777));
  // Each text fails at a different point: no comma in the first two, then an impossible date, an
  // unknown month, hour 24, and no colon after the minutes.
  for (const char* bad : {"", "06 Nov 1994 08:49:37 GMT", "Sun, 31 Feb 1994 08:49:37 GMT",
                          "Sun, 06 Xyz 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
                          "Sun, 06 Nov 1994 08:49"}) {
    EXPECT_EQ(parse_http_date(bad), at(0)) << bad;
  }
}

TEST(CloudResponse, Rfc3339TimesKeepTheirFractionAndOffset) {
  const struct {
    const char* text;
    int64_t seconds;
    int64_t nanos;
  } cases[] = {
      {"2024-05-01T12:00:00.123Z", 1714564800, 123'000'000},
      {"2024-05-01T12:00:00Z", 1714564800, 0},
      {"2024-05-01T14:00:00.000001+02:00", 1714564800, 1'000},
      {"not a date", 0, 0},
      {"2024-05-01T12:00:00", 0, 0},  // no offset
      {"2024-02-30T12:00:00Z", 0, 0},
  };
  // The first three rows share one count of seconds: 14:00 at +02:00 is 12:00 UTC. Malformed rows
  // expect the epoch, which is also what a valid 1970-01-01T00:00:00Z would give.
  for (const auto& c : cases) EXPECT_EQ(parse_iso8601(c.text), at(c.seconds, c.nanos)) << c.text;
}

TEST(CloudResponse, JsonBodiesGiveMemberTexts) {
  // The JSON API sends 64-bit numbers as strings; OAuth sends "expires_in" as a number.
  const auto doc = read_json_body(
      R"({"size": "17", "expires_in": 3599, "neg": -1, "f": 1.5, "o": {}, "size": "18"})");
  ASSERT_TRUE(doc);
  const std::pair<const char*, const char*> cases[] = {
      {"size", "18"},  // the last of a repeated key
      {"expires_in", "3599"}, {"neg", ""}, {"f", ""}, {"o", ""}, {"absent", ""},
  };
  for (const auto& [name, text] : cases) EXPECT_EQ(json_member_text(*doc, name), text) << name;

  // Besides broken syntax, the list holds a second value after a complete one and a string with
  // the byte 0xff, which is not valid UTF-8.
  for (const char* bad : {"", "{", "{} {}", "<Error/>", "{\"a\": \"\xff\"}"}) {
    EXPECT_FALSE(read_json_body(bad)) << bad;
  }
}

HttpResponse answer(long status, std::string body, HttpFields headers = {}) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  response.headers = std::move(headers);
  return response;
}

TEST(CloudResponse, GetBodiesAddUp) {
  const ObjectPath key = ObjectPath::from_text("a/b");
  HttpRequest request;
  request.url = "http://127.0.0.1:1/bucket/a/b";
  struct Case {
    const char* name;
    HttpResponse response;
    std::optional<ByteRange> asked;
    ByteRange range;  // expected
    uint64_t size;
    const char* bytes;
  };
  // The two rows with status 200 and a range cover the local cut: 2..5 of "abcdefghij" is "cde",
  // and 8..50 is clipped to 8..10, "ij".
  const Case good[] = {
      {"partial",
       answer(206, "cde", {{"content-range", "bytes 2-4/10"}}),
       ByteRange{2, 5},
       {2, 5},
       10,
       "cde"},
      {"range ignored", answer(200, "abcdefghij"), ByteRange{2, 5}, {2, 5}, 10, "cde"},
      {"range past the end", answer(200, "abcdefghij"), ByteRange{8, 50}, {8, 10}, 10, "ij"},
      {"whole", answer(200, "abc"), std::nullopt, {0, 3}, 3, "abc"},
  };
  // Copied by value because take_get_body() moves the body out of the response, and the table is
  // const.
  for (auto c : good) {
    const GetBody body = take_get_body("S3", key, request, c.response, c.asked);
    EXPECT_EQ(body.range.start, c.range.start) << c.name;
    EXPECT_EQ(body.range.end, c.range.end) << c.name;
    EXPECT_EQ(body.object_size, c.size) << c.name;
    EXPECT_EQ(body.bytes, c.bytes) << c.name;
  }
  // The range 5..6 is passed with each row but matters just for the 200 answer, whose 3 bytes end
  // before byte 5. The 206 rows fail on their own headers and length.
  const std::pair<HttpResponse, std::string> bad[] = {
      {answer(206, "cde"), "returned no valid Content-Range"},
      {answer(206, "cd", {{"content-range", "bytes 2-4/10"}}), "returned 2 bytes for a range of 3"},
      {answer(200, "abc"), "not satisfiable"},  // asked 5..6 of 3 bytes
  };
  for (auto [response, message] : bad) {
    try {
      take_get_body("S3", key, request, response, ByteRange{5, 6});
      // Reached when nothing was thrown; without it a missing exception would pass unnoticed.
      ADD_FAILURE() << message;
    } catch (const ObjectStoreError& e) {
      EXPECT_EQ(e.kind(), ObjectStoreError::Kind::Generic);
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

TEST(CloudResponse, RefusedPutsMapOntoTheirKinds) {
  using Kind = ObjectStoreError::Kind;
  const ObjectPath key = ObjectPath::from_text("k");
  HttpRequest request;
  request.method = "PUT";
  request.url = "http://127.0.0.1:1/bucket/k";
  const PutMode update = PutMode::update("\"e\"", std::nullopt);
  struct Case {
    PutMode mode;
    long status;
    std::optional<Kind> kind;  // nullopt: not a refusal, the caller maps the status
  };
  // The same status gives different results by mode: 404 refuses an Update but not a Create, and
  // 412 on an overwrite is no refusal because that put carried no condition.
  const Case cases[] = {
      {PutMode::create(), 412, Kind::AlreadyExists},
      {PutMode::create(), 409, Kind::AlreadyExists},
      {PutMode::create(), 404, std::nullopt},
      {update, 412, Kind::Precondition},
      {update, 409, Kind::Precondition},
      {update, 404, Kind::Precondition},
      {update, 403, std::nullopt},
      {PutMode::overwrite(), 412, std::nullopt},
  };
  for (const auto& c : cases) {
    // Starts empty for each case, so a plain return compares equal to the nullopt rows.
    std::optional<Kind> thrown;
    try {
      throw_if_put_refused(key, c.mode, request, answer(c.status, ""), "Code: text");
    } catch (const ObjectStoreError& e) {
      thrown = e.kind();
      EXPECT_NE(std::string(e.what()).find("returned HTTP"), std::string::npos) << e.what();
    }
    EXPECT_EQ(thrown, c.kind) << c.status;
  }
  HttpRequest versioned;
  EXPECT_THROW(add_put_preconditions("S3", versioned, PutMode::update(std::nullopt, "v1")),
               ObjectStoreError);
  // The same request is used again after the throw.
  add_put_preconditions("S3", versioned, PutMode::create());
  EXPECT_EQ(versioned.header("If-None-Match"), "*");
}

}  // namespace
}  // namespace zelkra::storage
