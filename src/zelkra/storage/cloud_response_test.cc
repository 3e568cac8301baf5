/*
 * Table-driven checks of the date conversions and of reading members from JSON bodies. Each row
 * pairs an input with its expected value, and the input is streamed into most checks so that a
 * failure names its row.
 */
#include "zelkra/storage/cloud_response.h"

#include <gtest/gtest.h>

namespace zelkra::storage {
namespace {

using std::chrono::system_clock;

// The cast is needed because the system clock may tick more coarsely than nanoseconds, and such a
// conversion is not implicit. at(-1, 500'000'000) is half a second before the epoch.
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
  // One table serves both directions, so its texts must be in exactly the form the writer
  // produces, with a two-digit day and GMT.
  for (const auto& [text, seconds] : cases) {
    EXPECT_EQ(parse_http_date(text), at(seconds)) << text;
    EXPECT_EQ(format_http_date(at(seconds)), text);
  }
  // Fractions of a second are dropped when written; month names are read in any case.
  EXPECT_EQ(format_http_date(at(-1, 500'000'000)), "Wed, 31 Dec 1969 23:59:59 GMT");
  EXPECT_EQ(parse_http_date("Sun, 06 NOV 1994 08:49:37 GMT"), at(784111777));
  for (const char* bad : {"", "06 Nov 1994 08:49:37 GMT", "Sun, 31 Feb 1994 08:49:37 GMT",
                          "Sun, 06 Xyz 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
                          "Sun, 06 Nov 1994 08:49"}) {
    // at(0) is the fallback for malformed text, and also the proper result for the 1970 row above.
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
  // Fractions are listed in nanoseconds: .123 is 123'000'000 and .000001 is 1'000.
  for (const auto& c : cases) EXPECT_EQ(parse_iso8601(c.text), at(c.seconds, c.nanos)) << c.text;
}

TEST(CloudResponse, JsonBodiesGiveMemberTexts) {
  // The JSON API sends 64-bit numbers as strings; OAuth sends "expires_in" as a number.
  const auto doc = read_json_body(
      R"({"size": "17", "expires_in": 3599, "neg": -1, "f": 1.5, "o": {}, "size": "18"})");
  // Must be an ASSERT, because the loop below dereferences doc.
  ASSERT_TRUE(doc);
  const std::pair<const char*, const char*> cases[] = {
      {"size", "18"},  // the last of a repeated key
      {"expires_in", "3599"}, {"neg", ""}, {"f", ""}, {"o", ""}, {"absent", ""},
  };
  for (const auto& [name, text] : cases) EXPECT_EQ(json_member_text(*doc, name), text) << name;

  // In turn: no value, an unclosed object, two values, XML, and a string holding a byte that is
  // not UTF-8.
  for (const char* bad : {"", "{", "{} {}", "<Error/>", "{\"a\": \"\xff\"}"}) {
    EXPECT_FALSE(read_json_body(bad)) << bad;
  }
}

}  // namespace
}  // namespace zelkra::storage
