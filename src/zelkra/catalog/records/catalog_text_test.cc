/*
 * Checks the three text codecs by passing whole JSON documents through the shared test helpers.
 * Accepted spellings are compared with the one spelling that is written, and refused ones by their
 * full error text. The column in those errors is the last character of the refused value, since
 * each document is a single value.
 */
#include "zelkra/catalog/records/catalog_text.h"

#include <gtest/gtest.h>

#include "zelkra/catalog/records/catalog_test_util.h"

namespace zelkra::catalog {
namespace {

using testing::read_error;
using testing::read_text;
using testing::write_text;

TEST(CatalogText, UuidReadsFourFormsAndWritesLowerHyphenated) {
  const char* forms[] = {
      R"("6fa459ea-ee8a-3ca4-894e-db77e160355e")",
      R"("6FA459EA-EE8A-3CA4-894E-DB77E160355E")",
      R"("6fa459eaee8a3ca4894edb77e160355e")",
      R"("{6fa459ea-ee8a-3ca4-894e-db77e160355e}")",
      R"("urn:uuid:6fa459ea-ee8a-3ca4-894e-db77e160355e")",
  };
  for (const char* form : forms) {
    EXPECT_EQ(write_text<JsonUuid>(read_text<JsonUuid>(form)),
              R"("6fa459ea-ee8a-3ca4-894e-db77e160355e")")
        << form;
  }
  EXPECT_FALSE(read_text<JsonOptUuid>("null"));
  // Only null reads as none; an empty string still goes to the UUID parser and fails there.
  EXPECT_EQ(read_error<JsonOptUuid>(R"("")"),
            "UUID parsing failed: invalid length: expected length 32 for simple format, found 0 "
            "at line 1 column 2");
}

TEST(CatalogText, TimestampsWriteTheShortestExactFractionInUtc) {
  constexpr int64_t kNoon = 1709294400;  // 2024-03-01T12:00:00Z
  struct Case {
    UtcTimestamp instant;
    const char* text;
  };
  // The fraction grows in groups of three digits: 250'000'000 ns needs three, 1'000 ns needs six
  // and 5 ns needs nine.
  const Case cases[] = {
      {{kNoon, 0}, R"("2024-03-01T12:00:00Z")"},
      {{kNoon, 250'000'000}, R"("2024-03-01T12:00:00.250Z")"},
      {{kNoon, 5'000'000}, R"("2024-03-01T12:00:00.005Z")"},
      {{kNoon, 1'000}, R"("2024-03-01T12:00:00.000001Z")"},
      {{kNoon, 5}, R"("2024-03-01T12:00:00.000000005Z")"},
      {{0, 0}, R"("1970-01-01T00:00:00Z")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_text<JsonTimestamp>(c.instant), c.text);
    EXPECT_EQ(read_text<JsonTimestamp>(c.text), c.instant) << c.text;
  }
  // Other offsets and separators read as the same UTC instant.
  for (const char* text : {R"("2024-03-01T14:00:00+02:00")", R"("2024-03-01t12:00:00z")",
                           R"("2024-03-01 12:00:00 utc")", R"("2024-03-01T11:30:00-00:30")"}) {
    // 14:00 less its +02:00 offset and 11:30 plus 00:30 both give 12:00 UTC.
    EXPECT_EQ(read_text<JsonTimestamp>(text), (UtcTimestamp{kNoon, 0})) << text;
  }
}

TEST(CatalogText, KeysAreSixteenBytesOfPaddedBase64) {
  EXPECT_EQ(write_text<JsonKeyText>(SstKey{}), R"("AAAAAAAAAAAAAAAAAAAAAA==")");
  SstKey key;
  // Fills the key with 0xF0 to 0xFF, bytes above 0x7F that must survive the trip through `char`.
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(0xF0 + i);
  EXPECT_EQ(read_text<JsonKeyText>(write_text<JsonKeyText>(key)), key);
  // 23 digits and one `=` form six groups of four, which is 18 bytes less one. Column 26 counts
  // both quotes.
  EXPECT_EQ(read_error<JsonKeyText>(R"("AAAAAAAAAAAAAAAAAAAAAAA=")"),
            "expected 16 bytes, got 17 at line 1 column 26");
  EXPECT_EQ(read_error<JsonKeyText>("null"),
            "invalid type: null, expected a base64 string at line 1 column 4");
}

}  // namespace
}  // namespace zelkra::catalog
