/*
 * Pins the base64 codec to exact texts: known pairs are checked in both directions, the URL form
 * in the encoding direction, and malformed texts by their complete error message. A change of
 * wording in the decoder's errors therefore fails here too.
 */
#include "zelkra/core/codec/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace zelkra::core {
namespace {

TEST(Base64, RoundTripsTheRfcVectors) {
  // The last input needs the explicit length 4, because its zero byte would otherwise end the
  // string early.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00\x3f", 4), "//4APw=="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes) << text;
  }
}

TEST(Base64, UrlFormSwapsTwoSymbolsAndDropsPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00\x3f", 4), "__4APw"},
      {"\xfb\xff\xbf", "-_-_"},  // standard form "+/+/"
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(base64url_encode(bytes), text);
}

// Sixteen bytes are five groups of three and one byte over, hence 5 * 4 + 4 = 24 characters ending
// in two pads.
TEST(Base64, SixteenByteKeysTakeTwentyFourCharacters) {
  std::string key(16, '\0');
  for (int i = 0; i < 16; ++i) key[i] = static_cast<char>(0xF0 + i);
  const std::string text = base64_encode(key);
  EXPECT_EQ(text, "8PHy8/T19vf4+fr7/P3+/w==");
  EXPECT_EQ(base64_decode(text), key);
}

// Several texts break more than one rule, so the messages also fix the order of the checks: "Zg="
// is reported for its length, not its padding. In "Zh==" the symbol 'h' is 33, binary 100001,
// whose low four bits are not zero.
TEST(Base64, RefusesNonCanonicalText) {
  const std::pair<std::string, std::string> cases[] = {
      {"8PHy8/T19vf4+fr7/P3+/w",
       "invalid base64 length: 22 characters is not a multiple of 4"},  // pads dropped
      {"Zg=", "invalid base64 length: 3 characters is not a multiple of 4"},
      {"Zg===", "invalid base64 length: 5 characters is not a multiple of 4"},
      {"Z===", "invalid base64 padding: 3 trailing '=' characters"},
      {"====", "invalid base64 padding: 4 trailing '=' characters"},
      {"Zm9v====", "invalid base64 padding: 4 trailing '=' characters"},  // surplus pads
      {"Zm=v", "invalid base64 character '=' at offset 2"},
      {"Zg==Zg==", "invalid base64 character '=' at offset 2"},
      {"Zm9-", "invalid base64 character '-' at offset 3"},  // URL-safe alphabet
      {"Zm9_", "invalid base64 character '_' at offset 3"},
      {"Zm 9", "invalid base64 character ' ' at offset 2"},
      {"Zm9\n", "invalid base64 character byte 0x0a at offset 3"},
      {"Zh==", "invalid base64 last symbol 'h' at offset 1: its unused low bits are not zero"},
      {"Zm9=", "invalid base64 last symbol '9' at offset 2: its unused low bits are not zero"},
  };
  for (const auto& [text, message] : cases) {
    try {
      base64_decode(text);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << text << " was accepted";
    } catch (const Base64Error& e) {
      EXPECT_EQ(std::string(e.what()), message) << text;
    }
  }
}

}  // namespace
}  // namespace zelkra::core
