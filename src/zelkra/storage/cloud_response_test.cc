#include "zelkra/storage/cloud_response.h"

#include <gtest/gtest.h>

namespace zelkra::storage {
namespace {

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

  for (const char* bad : {"", "{", "{} {}", "<Error/>", "{\"a\": \"\xff\"}"}) {
    EXPECT_FALSE(read_json_body(bad)) << bad;
  }
}

}  // namespace
}  // namespace zelkra::storage
