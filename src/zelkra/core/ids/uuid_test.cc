/*
 * Checks the UUID code against fixed texts, exact error wording and generated input. Fixed cases
 * pin the accepted forms and the messages, a randomised run compares the two decoding paths with
 * each other, and the last test reads the version, variant and time bits back out of new
 * identifiers.
 */
#include "zelkra/core/ids/uuid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>

namespace zelkra::core {
namespace {

constexpr const char* kCanonical = "6fa459ea-ee8a-3ca4-894e-db77e160355e";

TEST(Uuid, ParsesTheFourFormsToTheSameBytes) {
  const char* texts[] = {
      "6fa459ea-ee8a-3ca4-894e-db77e160355e",
      "6FA459EA-EE8A-3CA4-894E-DB77E160355E",
      "6fa459eaee8a3ca4894edb77e160355e",
      "{6fa459ea-ee8a-3ca4-894e-db77e160355e}",
      "urn:uuid:6fa459ea-ee8a-3ca4-894e-DB77E160355E",
  };
  for (const char* text : texts) {
    const auto uuid = Uuid::parse(text);
    ASSERT_TRUE(uuid) << text;
    // Formatting is lower case with hyphens whatever the input form, so one expected text serves
    // all the inputs.
    EXPECT_EQ(uuid->to_string(), kCanonical) << text;
    EXPECT_EQ(uuid->bytes[0], 0x6f);
    EXPECT_EQ(uuid->bytes[15], 0x5e);
  }
}

TEST(Uuid, NamesTheFirstProblemFound) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Several texts are wrong in more than one way, and the expected message fixes which check wins:
  // an upper-case URN prefix or an unclosed brace is reported as a bad character at 1, before
  // groups are counted.
  const Case cases[] = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"6fa459ea-ee8a-3ca4-894e-db77e160355",
       "invalid group length in group 4: expected 12, "
       "found 11"},
      {"6fa459eaee8a3ca4894edb77e160355",
       "invalid length: expected length 32 for simple "
       "format, found 31"},
      {"6fa459eaee8a3ca4894edb77e160355e0",
       "invalid length: expected length 32 for simple "
       "format, found 33"},
      {"URN:UUID:6fa459ea-ee8a-3ca4-894e-db77e160355e", "invalid character: found `U` at 1"},
      {"6fa459ea-ee8a-3ca4-894e-db77e160355g", "invalid character: found `g` at 36"},
      {"{6fa459ea-ee8a-3ca4-894e-db77e16035x}", "invalid character: found `x` at 36"},
      {"urn:uuid:6fa459eaee8a3ca4894edb77e160355e", "invalid group count: expected 5, found 1"},
      {"{6fa459eaee8a3ca4894edb77e160355e}", "invalid group count: expected 5, found 1"},
      {"6fa459ea-ee8a-3ca4-894edb77e160355e", "invalid group count: expected 5, found 4"},
      {"6fa459e-aee8a-3ca4-894e-db77e160355e",
       "invalid group length in group 0: expected 8, "
       "found 7"},
      {"6fa459ea-ee8a-3ca4-894e-db77\xc3\xa9", "invalid character: found `\xc3\xa9` at 29"},
      {"{6fa459ea-ee8a-3ca4-894e-db77e160355e", "invalid character: found `{` at 1"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(Uuid::parse(c.text, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

// The hyphenated form has a decoder of its own; the braced form of the same text takes the
// general parser, so the two must agree on every text, valid or not.
TEST(Uuid, HyphenatedFormAgreesWithTheGeneralParser) {
  // The fixed seed repeats the same edits on each run, but the identifiers they are applied to are
  // new each time, so a failure can be repeated only from the printed text.
  std::mt19937_64 rng(22);
  const std::string alphabet = "0123456789abcdefABCDEF-g{} \xc3";
  for (int round = 0; round < 20000; ++round) {
    std::string text = Uuid::new_v4().to_string();
    if (round % 4 == 0) std::transform(text.begin(), text.end(), text.begin(), ::toupper);
    // Zero to two characters are replaced, so about a third of the rounds leave the text
    // untouched. The alphabet mixes digits with hyphens, braces and a lone UTF-8 lead byte.
    for (int flips = static_cast<int>(rng() % 3); flips > 0; --flips) {
      text[rng() % text.size()] = alphabet[rng() % alphabet.size()];
    }
    const std::optional<Uuid> hyphenated = Uuid::parse(text);
    const std::optional<Uuid> braced = Uuid::parse("{" + text + "}");
    ASSERT_EQ(hyphenated.has_value(), braced.has_value()) << text;
    if (hyphenated) {
      EXPECT_EQ(hyphenated->bytes, braced->bytes) << text;
    }
  }
}

TEST(Uuid, GeneratesVersion4And7) {
  const Uuid a = Uuid::new_v4(), b = Uuid::new_v4();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.bytes[6] >> 4, 4);
  // The variant is the top two bits, binary 10, hence 2.
  EXPECT_EQ(a.bytes[8] >> 6, 2);

  using namespace std::chrono;
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const Uuid v7 = Uuid::new_v7();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_EQ(v7.bytes[6] >> 4, 7);
  EXPECT_EQ(v7.bytes[8] >> 6, 2);
  // Rebuilds the 48-bit time from the first six bytes, most significant first; it has to lie
  // between the clock readings taken around the call.
  int64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = ms << 8 | v7.bytes[i];
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  // The text form round-trips.
  EXPECT_EQ(Uuid::parse(v7.to_string()), v7);
}

}  // namespace
}  // namespace zelkra::core
