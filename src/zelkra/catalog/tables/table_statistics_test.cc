/*
 * Fixes the JSON text, the error messages and the equality rules of the statistics types. Each
 * case sends literal text or a value through one codec with the shared read and write helpers,
 * then compares the result. The columns in expected errors are counted in the literal inputs, so
 * editing an input usually means recounting them. The tests share no state and can run in any
 * order.
 */
#include "zelkra/catalog/tables/table_statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zelkra/catalog/records/catalog_test_util.h"
#include "zelkra/core/errors/storage_error.h"

namespace zelkra::catalog {
namespace {

using testing::read_error;
using testing::read_text;
using testing::write_text;
using Stats = JsonTagged<KindSpecificStats>;
using T = StatScalar::Type;

// Each variant struct is a distinct type, so the argument's type alone selects the alternative.
KindSpecificStats of(auto variant) { return KindSpecificStats{variant}; }

TEST(KindSpecificStats, EveryVariantRoundTripsWithItsTagFirst) {
  EdgeTableStats edges{9, 2, {}};
  edges.degree_histogram.counts[7] = 3;
  // The largest uint64_t; a codec that went through double would round it to 18446744073709551616.
  edges.degree_histogram.max_degree = 18446744073709551615u;
  const KindSpecificStats values[] = {
      of(NodeTableStats{12}),
      of(edges),
      of(VectorGraphStats{384, "cosine", 1000, 64, 18446744073709551615u, 1.2f, 17}),
      of(TextIndexStats{10, 200, 3000}),
  };
  for (const auto& value : values) {
    EXPECT_EQ(read_text<Stats>(write_text<Stats>(value)), value);
  }
  // The round trip above would still pass if a key were renamed for reading and writing alike, so
  // the exact text is checked as well.
  EXPECT_EQ(write_text<Stats>(values[0]), R"({"kind":"Nodes","tombstone_count":12})");
  EXPECT_EQ(write_text<Stats>(values[2]),
            R"({"kind":"VectorGraph","dim":384,"metric":"cosine","point_count":1000,"r":64,)"
            R"("l_build":18446744073709551615,"alpha":1.2,"entry_medoid":17})");
  EXPECT_EQ(write_text<Stats>(values[3]),
            R"({"kind":"TextIndex","doc_count":10,"term_count":200,"total_len":3000})");
}

TEST(KindSpecificStats, TagMayStandAnywhereAndOtherMembersAreDropped) {
  const KindSpecificStats nodes = of(NodeTableStats{12});
  // The tag comes last, so the members before it have to be held until the variant is known.
  EXPECT_EQ(read_text<Stats>(R"({"tombstone_count":12,"kind":"Nodes"})"), nodes);
  // "dim" belongs to VectorGraph and would be invalid there as a string; under "Nodes" it is an
  // unknown key and is dropped unchecked, like "z".
  EXPECT_EQ(read_text<Stats>(R"({"dim":"x","tombstone_count":12,"z":[[{}]],"kind":"Nodes"})"),
            nodes);
  // In the array form the tag comes first and the members follow in field order.
  EXPECT_EQ(read_text<Stats>(R"(["Nodes",12])"), nodes);
  EXPECT_EQ(read_text<Stats>(R"(["TextIndex",1,2,3])"), of(TextIndexStats{1, 2, 3}));
  // alpha takes any number, as the nearest 32-bit float.
  const auto graph = read_text<Stats>(
      R"({"alpha":1,"kind":"VectorGraph","dim":3,"metric":"dot","point_count":1,"r":2,)"
      R"("l_build":3,"entry_medoid":0})");
  EXPECT_EQ(std::get<VectorGraphStats>(graph.variant).alpha, 1.0f);
  // The histogram in its array form reads like the object.
  std::string counts = "[1";
  // The leading 1 and 63 zeros make the required 64 entries.
  for (int i = 1; i < 64; ++i) counts += ",0";
  counts += "]";
  const auto a = read_text<Stats>(R"({"kind":"Edges","key_count":1,"tombstone_count":0,)"
                                  R"("degree_histogram":[)" +
                                  counts + ",4,5]}");
  // The same histogram by key, with its members and the tag in another order: 4 is max_degree and
  // 5 is sum_degree.
  const auto b = read_text<Stats>(R"({"degree_histogram":{"sum_degree":5,"counts":)" + counts +
                                  R"(,"max_degree":4},"tombstone_count":0,"key_count":1,)"
                                  R"("kind":"Edges"})");
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::get<EdgeTableStats>(a.variant).degree_histogram.counts[0], 1u);
  // The 6 is a fourth element in a record of three. Column 207 is the closing brace of the whole
  // text: 70 characters up to the histogram's bracket, 129 of counts and 8 after them.
  EXPECT_EQ(read_error<Stats>(R"({"kind":"Edges","key_count":1,"tombstone_count":0,)"
                              R"("degree_histogram":[)" +
                              counts + ",4,5,6]}"),
            "invalid length 4, expected 3 elements in sequence at line 1 column 207");
}

TEST(KindSpecificStats, NonFiniteAlphaIsNeverWritten) {
  // JSON has no number for NaN, and alpha is a required member, so the write has to fail.
  const auto graph =
      of(VectorGraphStats{3, "dot", 1, 2, 3, std::numeric_limits<float>::quiet_NaN(), 0});
  EXPECT_THROW(write_text<Stats>(graph), core::StorageError);
}

TEST(StatScalar, ReadsObjectInEitherKeyOrderAndArrayForm) {
  const StatScalar five = StatScalar::of<T::Int64>(int64_t{5});
  // All five texts mean the same value. They cover both key orders, the array form, unknown keys
  // and a type name given as a map with a null value.
  for (const char* text :
       {R"({"value":5,"type":"Int64"})", R"({"type":"Int64","value":5})", R"(["Int64",5])",
        R"({"note":1,"value":5,"x":{},"type":"Int64"})", R"({"type":{"Int64":null},"value":5})"}) {
    EXPECT_EQ(read_text<JsonStatScalar>(text), five) << text;
  }
  // An integer literal is accepted for a float type.
  EXPECT_EQ(read_text<JsonStatScalar>(R"({"type":"Float64","value":3})"),
            StatScalar::of<T::Float64>(3.0));
  // The value comes first, so this goes through the buffered path, as do the two out-of-range
  // cases below.
  EXPECT_EQ(read_text<JsonStatScalar>(R"({"value":[0,255],"type":"Binary"})"),
            StatScalar::of<T::Binary>(std::vector<uint8_t>{0, 255}));
  EXPECT_EQ(read_text<JsonStatScalar>(R"({"type":"Date32","value":-1})"),
            StatScalar::of<T::Date32>(int32_t{-1}));
  // The map form of the name is accepted in the object but not in the array. The map is only
  // peeked at, so the column is still that of the opening bracket.
  EXPECT_EQ(read_error<JsonStatScalar>(R"([{"Int64":null},1])"),
            "invalid type: map, expected variant identifier at line 1 column 1");
  // Column 13 is where the surplus "b" begins.
  EXPECT_EQ(read_error<JsonStatScalar>(R"(["Utf8","a","b"])"),
            "trailing characters at line 1 column 13");
  // One more than the largest int32_t. The column is the end of "Int32", not of the number,
  // because the conversion runs only once the type has been read.
  EXPECT_EQ(read_error<JsonStatScalar>(R"({"value":2147483648,"type":"Int32"})"),
            "invalid value: integer `2147483648`, expected i32 at line 1 column 34");
  EXPECT_EQ(read_error<JsonStatScalar>(R"({"value":[-1],"type":"Binary"})"),
            "invalid value: integer `-1`, expected u8 at line 1 column 29");
  EXPECT_EQ(read_error<JsonStatScalar>("5"),
            "invalid type: integer `5`, expected adjacently tagged enum StatScalar at line 1 "
            "column 1");
}

TEST(StatScalar, EqualityComparesTypesThenValuesAsNumbers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(StatScalar::of<T::Float64>(nan), StatScalar::of<T::Float64>(nan));
  EXPECT_EQ(StatScalar::of<T::Float64>(0.0), StatScalar::of<T::Float64>(-0.0));
  EXPECT_EQ(StatScalar::of<T::Date32>(int32_t{-1}), StatScalar::of<T::Date32>(int32_t{-1}));
  // Both hold an int32_t of -1, but at variant indexes 8 and 1, and std::variant compares the
  // index first.
  EXPECT_NE(StatScalar::of<T::Date32>(int32_t{-1}), StatScalar::of<T::Int32>(int32_t{-1}));
  EXPECT_NE(StatScalar::of<T::Int32>(int32_t{5}), StatScalar::of<T::Int64>(int64_t{5}));
  EXPECT_NE(StatScalar::of<T::Utf8>(std::string("a")),
            StatScalar::of<T::LargeUtf8>(std::string("a")));
  // Records holding a NaN bound are unequal to themselves.
  const PropertyColumnStats stats{"x", 0, StatScalar::of<T::Float64>(nan), std::nullopt, {}};
  // The defaulted comparison goes member by member down to the NaN, so equality cannot be used to
  // check a round trip of such a record.
  EXPECT_NE(stats, stats);
}

TEST(ColumnStatistics, ArrayFormsAndAbsentBounds) {
  using Column = JsonRecord<PropertyColumnStats>;
  using PerLabel = JsonRecord<PerLabelPropertyStat>;
  const PropertyColumnStats empty{"x", 3, std::nullopt, std::nullopt, std::nullopt};
  // Absent members are written as null, not left out; the reads below accept a missing key and a
  // null alike.
  EXPECT_EQ(write_text<Column>(empty),
            R"({"name":"x","null_count":3,"min":null,"max":null,"ndv_estimate":null})");
  EXPECT_EQ(read_text<Column>(R"({"name":"x","null_count":3})"), empty);
  EXPECT_EQ(read_text<Column>(R"(["x",3,null,null,null])"), empty);
  // Five elements for six fields: the last null is max, and the sketch is left off.
  const PerLabelPropertyStat per_label =
      read_text<PerLabel>(R"([2,"p",0,{"type":"Utf8","value":"a"},null])");
  EXPECT_EQ(per_label.label_id, 2u);
  EXPECT_EQ(per_label.min, StatScalar::of<T::Utf8>(std::string("a")));
  EXPECT_FALSE(per_label.ndv_estimate);
  // A bound that is present is written just like a plain StatScalar, with no wrapper around it.
  EXPECT_EQ(write_text<JsonStatBound>(std::optional(StatScalar::of<T::Utf8>(std::string("ab")))),
            R"({"type":"Utf8","value":"ab"})");
}

}  // namespace
}  // namespace zelkra::catalog
