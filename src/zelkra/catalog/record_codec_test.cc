// Rules that the record codec applies to every record, shown on small real records.
#include "zelkra/catalog/records/record_codec.h"

#include <gtest/gtest.h>

#include "zelkra/catalog/records/catalog_test_util.h"
#include "zelkra/catalog/schema/schema.h"
#include "zelkra/catalog/tables/sidecar_descriptors.h"

namespace zelkra::catalog {
namespace {

using testing::read_error;
using testing::read_text;
using Index = JsonRecord<IndexDef>;

TEST(RecordCodec, KeysMatchExactlyAfterEscapesAndUndeclaredKeysAreSkipped) {
  const IndexDef expected{"i", "L", {"a"}};
  EXPECT_EQ(read_text<Index>(R"({"n\u0061me":"i","label":"L","properties":["a"]})"), expected);
  // The undeclared key `x` comes four times, once with 200 nested arrays. Skipped keys are not
  // recorded as seen, so repeating one is no duplicate-field error.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_EQ(read_text<Index>(R"({"x":1,"name":"i","x":)" + deep +
                             R"(,"label":"L","x":{"y":"z"},"properties":["a"],"x":null})"),
            expected);
  // `Name` differs in case and is skipped like an undeclared key. The lack of `name` is noticed
  // only after the closing brace, which stands at column 43.
  EXPECT_EQ(read_error<Index>(R"({"Name":"i","label":"L","properties":["a"]})"),
            "missing field `name` at line 1 column 43");
  // An undeclared value must still be well-formed JSON.
  EXPECT_EQ(read_error<Index>(R"({"x":[1,}})"), "expected value at line 1 column 9");
}

TEST(RecordCodec, ArrayFormMayLeaveOffOnlyTrailingDefaultedFields) {
  using Equality = JsonRecord<EqualityIndexDescriptor>;
  // Four elements are enough because every later field is Defaulted and keeps its initial value.
  const EqualityIndexDescriptor four = read_text<Equality>(R"(["p","x",10,2])");
  EXPECT_EQ(four, (EqualityIndexDescriptor{"p", "x", 10, 2}));
  // Positions follow each record's own declaration order.
  const auto eq = read_text<Equality>(R"(["p","x",10,2,"scalar_v1",true])");
  EXPECT_EQ(eq.key_encoding, EqualityKeyEncoding::ScalarV1);
  EXPECT_TRUE(eq.mixed_type_complete);
  // Here the flag is fifth and the encoding sixth, the reverse of the equality record above.
  const auto composite =
      read_text<JsonRecord<CompositeEqualityIndexDescriptor>>(R"([["a"],"x",1,1,true,"tuple_v1"])");
  EXPECT_TRUE(composite.mixed_type_complete);
  EXPECT_TRUE(read_text<Equality>(R"(["p","x",10,2,"scalar_v1",true,true,"bincode_v0",null,)"
                                  R"(false,true])")
                  .temporal_complete);
  // The record has eleven fields, so the twelfth element, the 1 at column 69, is met by
  // `end_array` and not by a field codec.
  EXPECT_EQ(read_error<Equality>(R"(["p","x",10,2,"string_v0",false,false,"bincode_v0",null,)"
                                 R"(false,false,1])"),
            "trailing characters at line 1 column 69");
  EXPECT_EQ(read_error<Equality>(R"(["p","x",10,2,"string_v0",false,false,"bincode_v0",null,)"
                                 R"(false,false,])"),
            "trailing comma at line 1 column 69");
  // A required field given as null is a wrong type, not a missing field.
  EXPECT_EQ(read_error<Index>(R"({"name":null})"),
            "invalid type: null, expected a string at line 1 column 12");
}

}  // namespace
}  // namespace zelkra::catalog
