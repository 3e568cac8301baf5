// Refusals of the catalog record readers: one row per fault, each with the exact message and
// the reader position it carries.
#include <gtest/gtest.h>

#include "zelkra/catalog/records/catalog_test_util.h"
#include "zelkra/catalog/schema/schema.h"
#include "zelkra/catalog/tables/sst_descriptor.h"

namespace zelkra::catalog {
namespace {

using testing::read_error;

using Descriptor = JsonRecord<SstDescriptor>;
using Stats = JsonTagged<KindSpecificStats>;

// One row of the table. It holds plain pointers and owns nothing, so whatever text and message
// point at must outlive the loop that reads the rows.
struct Case {
  // Printed when the row fails, and the only thing that identifies it there, so keep it distinct.
  const char* fault;
  // An instantiation of read_error for the type under test. They share this signature, so readers
  // of different types fit in one array.
  std::string (*read)(std::string_view);
  // Converted to a string_view at the call, which measures it up to the first NUL; a text with an
  // embedded NUL would be cut short there.
  const char* text;
  // Columns count from 1 and name the last character consumed when the fault was raised. For "{}"
  // the missing `id` is noticed at the closing brace, column 2; in " null" the leading space
  // counts too, which gives column 5.
  const char* message;  // with its position
};

// An open object ending in a comma: the user must append at least one more member and the closing
// brace. It is 50 characters long, and the column expected for the text built on it includes that
// length, so changing it moves the column.
constexpr const char* kEdgesHead = R"({"kind":"Edges","key_count":1,"tombstone_count":0,)";

// Runs each text through its reader and compares the returned string as a whole. A text with
// several faults yields only the first one raised: the empty descriptor lacks more than `id`, yet
// only `id` is named.
TEST(CatalogReaders, EachFaultGivesItsMessage) {
  // The three long texts are built at run time and kept in named locals. The table stores their
  // c_str() pointers, so they must be declared before it and stay unmodified while it is in use.
  const std::string counts63 = [] {
    std::string t = R"({"kind":"Edges","key_count":1,"tombstone_count":0,)"
                    R"("degree_histogram":{"max_degree":1,"sum_degree":1,"counts":[0)";
    // The literal already holds the first 0, so 62 more make 63 entries, one short of the required
    // 64.
    for (int i = 1; i < 63; ++i) t += ",0";
    // Closes the array, the histogram and the statistics object. The text is then 238 characters
    // long, and the expected column is 238: the count is judged only after the whole tagged object
    // has been read, not at the end of the array.
    return t + "]}}";
  }();
  // Here the counts array has its full 64 entries, so the absent sum is the sole fault. With a
  // short array as well, the row would depend on which check runs first.
  const std::string no_sum_degree = [] {
    // The std::string is needed for the joining: two plain character pointers cannot be added.
    std::string t = std::string(kEdgesHead) + R"("degree_histogram":{"max_degree":1,"counts":[0)";
    for (int i = 1; i < 64; ++i) t += ",0";
    // The length comes to 50 for the head, 46 up to the first 0, 126 for the other 63 entries and
    // 3 for the closers, 225 in all, the column the row expects.
    return t + "]}}";
  }();
  // Uses the array form of the histogram, in which counts come first and the two totals follow
  // without names. The first count is 4294967296, one more than the largest 32-bit value,
  // 4294967295.
  const std::string big_count = [] {
    std::string t = R"({"kind":"Edges","key_count":1,"tombstone_count":0,)"
                    R"("degree_histogram":[[4294967296)";
    // Filled up to 64 entries so that the length is right and only the range of the first count is
    // at fault.
    for (int i = 1; i < 64; ++i) t += ",0";
    // Ends the counts, adds the two totals, then closes the histogram array and the object. The
    // text is 214 characters long, again the expected column.
    return t + "],1,1]}";
  }();

  // Where a fault is reported depends on the reader. A plain record stops at the offending value:
  // `{"level":-1}` fails at column 11, the last digit. Tagged statistics check members after the
  // whole object is read, so a bad `tombstone_count` is placed at the final brace, column 37,
  // while an unknown or repeated tag is refused at once. A scalar given value first fails once its
  // type is known, at column 27 of 28. In `{"level":1,"level":x}` the x is not valid JSON, which
  // proves that the second value is never read. Array lengths of statistics leave out the tag, so
  // `["Nodes"]` has length 0.
  const Case cases[] = {
      // missing members, first in declaration order
      {"empty descriptor", &read_error<Descriptor>, "{}", "missing field `id` at line 1 column 2"},
      {"scope and level absent", &read_error<Descriptor>,
       R"({"id":"0194a3b2-7c1d-7e4f-8a9b-0c1d2e3f4a5b","kind":"Nodes","path":"p"})",
       "missing field `scope` at line 1 column 71"},
      {"schema without edge types", &read_error<JsonRecord<Schema>>, R"({"labels":{},"version":1})",
       "missing field `edge_types` at line 1 column 25"},
      {"label without properties", &read_error<JsonRecord<LabelDef>>, R"({"name":"L"})",
       "missing field `properties` at line 1 column 12"},
      {"constraint without kind", &read_error<JsonRecord<Constraint>>,
       R"({"name":"c","label":"L","properties":[]})", "missing field `kind` at line 1 column 40"},
      {"pages without digest", &read_error<JsonRecord<NodePropertyPagesDescriptor>>,
       R"(["00000000000000000000000000000000","00000000000000000000000000000000","p",1,1,1,1,1,1])",
       "invalid length 9, expected struct NodePropertyPagesDescriptor with 10 elements at line 1 "
       "column 87"},
      {"statistics without tag", &read_error<Stats>, R"({"tombstone_count":1})",
       "missing field `kind` at line 1 column 21"},
      {"statistics array without tag", &read_error<Stats>, "[]",
       "missing field `kind` at line 1 column 2"},
      {"vector graph without medoid", &read_error<Stats>,
       R"({"kind":"VectorGraph","dim":3,"metric":"cosine","point_count":1,"r":1,"l_build":1,)"
       R"("alpha":1})",
       "missing field `entry_medoid` at line 1 column 92"},
      {"histogram without sum", &read_error<Stats>, no_sum_degree.c_str(),
       "missing field `sum_degree` at line 1 column 225"},
      {"scalar without value", &read_error<JsonStatScalar>, R"({"type":"Int64"})",
       "missing field `value` at line 1 column 16"},
      {"scalar without type", &read_error<JsonStatScalar>, R"({"value":5,"note":1})",
       "missing field `type` at line 1 column 20"},
      // repeated members, refused before the second value is read
      {"level twice", &read_error<Descriptor>, R"({"level":1,"level":x})",
       "duplicate field `level` at line 1 column 18"},
      {"paged twice after null", &read_error<JsonRecord<UniquePropertyIndexDescriptor>>,
       R"({"paged":null,"paged":{}})", "duplicate field `paged` at line 1 column 21"},
      {"tag twice", &read_error<Stats>, R"({"kind":"Nodes","kind":"Nodes"})",
       "duplicate field `kind` at line 1 column 22"},
      {"member twice, found after the whole object", &read_error<Stats>,
       R"({"tombstone_count":1,"kind":"Nodes","tombstone_count":1})",
       "duplicate field `tombstone_count` at line 1 column 56"},
      {"scalar value twice", &read_error<JsonStatScalar>, R"({"type":"Int64","value":5,"value":6})",
       "duplicate field `value` at line 1 column 33"},
      // unknown variant names
      {"table kind", &read_error<Descriptor>, R"({"kind":"edgesfwd"})",
       "unknown variant `edgesfwd`, expected one of `Nodes`, `EdgesFwd`, `EdgesInv`, "
       "`VectorGraph`, `TextIndex` at line 1 column 18"},
      {"data type", &read_error<JsonDataType>, R"("utf8")",
       "unknown variant `utf8`, expected one of `Bool`, `Int32`, `Int64`, `Float32`, `Float64`, "
       "`Utf8`, `LargeUtf8`, `Binary`, `Date32`, `TimestampMicrosUtc`, `FloatVector`, "
       "`Int8Vector`, `Json` at line 1 column 6"},
      {"constraint kind", &read_error<JsonEnum<ConstraintKind>>, R"({"unique":null})",
       "unknown variant `unique`, expected `Unique` at line 1 column 9"},
      {"side-car format", &read_error<JsonEnum<SidecarFormat>>, R"("Paged_v1")",
       "unknown variant `Paged_v1`, expected `bincode_v0` or `paged_v1` at line 1 column 10"},
      {"composite key encoding", &read_error<JsonRecord<CompositeEqualityIndexDescriptor>>,
       R"({"key_encoding":"scalar_v1"})",
       "unknown variant `scalar_v1`, expected `tuple_v1` at line 1 column 27"},
      {"statistics tag", &read_error<Stats>, R"({"kind":"Edge"})",
       "unknown variant `Edge`, expected one of `Nodes`, `Edges`, `VectorGraph`, `TextIndex` at "
       "line 1 column 14"},
      {"scalar type", &read_error<JsonStatScalar>, R"({"type":"int64","value":1})",
       "unknown variant `int64`, expected one of `Bool`, `Int32`, `Int64`, `Float32`, `Float64`, "
       "`Utf8`, `LargeUtf8`, `Binary`, `Date32`, `TimestampMicrosUtc` at line 1 column 15"},
      // array forms of the wrong length
      {"schema of two", &read_error<JsonRecord<Schema>>, "[1,{}]",
       "invalid length 2, expected struct Schema with 5 elements at line 1 column 6"},
      {"column statistics of four", &read_error<JsonRecord<PropertyColumnStats>>,
       R"(["a",0,null,null])",
       "invalid length 4, expected struct PropertyColumnStats with 5 elements at line 1 "
       "column 17"},
      {"equality index of three", &read_error<JsonRecord<EqualityIndexDescriptor>>,
       R"(["a","p",1])",
       "invalid length 3, expected struct EqualityIndexDescriptor with 11 elements at line 1 "
       "column 11"},
      {"statistics tag alone", &read_error<Stats>, R"(["Nodes"])",
       "invalid length 0, expected struct variant KindSpecificStats::Nodes with 1 element at "
       "line 1 column 9"},
      {"statistics with a member too many", &read_error<Stats>, R"(["Nodes",1,2])",
       "invalid length 2, expected 1 element in sequence at line 1 column 13"},
      {"histogram of 63 counts", &read_error<Stats>, counts63.c_str(),
       "DegreeHistogram counts must have 64 entries, got 63 at line 1 column 238"},
      {"label count pair of one", &read_error<JsonRecord<LabelIndexDescriptor>>,
       R"({"per_label_counts":[[1]]})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 24"},
      {"scalar array of one", &read_error<JsonStatScalar>, R"(["Utf8"])",
       "invalid length 1, expected adjacently tagged enum StatScalar at line 1 column 8"},
      {"vector type without dim", &read_error<JsonDataType>, R"({"FloatVector":[]})",
       "invalid length 0, expected struct variant DataType::FloatVector with 1 element at line 1 "
       "column 17"},
      // values of the wrong type or range
      {"descriptor null", &read_error<Descriptor>, "null",
       "invalid type: null, expected struct SstDescriptor at line 1 column 4"},
      {"statistics null", &read_error<Stats>, " null",
       "invalid type: null, expected internally tagged enum KindSpecificStats at line 1 column 5"},
      {"level negative", &read_error<Descriptor>, R"({"level":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {"level beyond 32 bits", &read_error<Descriptor>, R"({"level":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
      {"size with a fraction", &read_error<Descriptor>, R"({"size_bytes":1.0})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 17"},
      {"statistics list null", &read_error<Descriptor>, R"({"property_stats":null})",
       "invalid type: null, expected a sequence at line 1 column 22"},
      {"required text null", &read_error<Descriptor>, R"({"scope":null})",
       "invalid type: null, expected a string at line 1 column 13"},
      {"bloom size beyond 32 bits", &read_error<JsonRecord<BloomDescriptor>>,
       R"({"size_bytes":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 24"},
      {"vector type as a plain name", &read_error<JsonDataType>, R"("FloatVector")",
       "invalid type: unit variant, expected struct variant at line 1 column 13"},
      {"null float statistic", &read_error<JsonStatScalar>, R"({"type":"Float64","value":null})",
       "invalid type: null, expected f64 at line 1 column 30"},
      {"integer statistic with a fraction, value first", &read_error<JsonStatScalar>,
       R"({"value":3.0,"type":"Int32"})",
       "invalid type: floating point `3.0`, expected i32 at line 1 column 27"},
      {"binary statistic byte", &read_error<JsonStatScalar>, R"({"type":"Binary","value":[256]})",
       "invalid value: integer `256`, expected u8 at line 1 column 29"},
      {"negative buffered count", &read_error<Stats>, R"({"kind":"Nodes","tombstone_count":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 37"},
      {"count in the histogram beyond 32 bits", &read_error<Stats>, big_count.c_str(),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 214"},
      {"metric as a number", &read_error<Stats>, R"(["VectorGraph",3,5,1,1,1,1.5,0])",
       "invalid type: integer `5`, expected a string at line 1 column 31"},
      {"tag that is no string", &read_error<Stats>, R"({"kind":{"Nodes":null}})",
       "invalid type: map, expected variant identifier at line 1 column 8"},
      {"reserved property name", &read_error<JsonRecord<LabelDef>>,
       R"({"name":"L","properties":[{"name":"lsn","data_type":"Int64"}]})",
       "schema error: property name 'lsn' collides with an engine-managed column at line 1 "
       "column 60"},
      // bad identifier, timestamp and key texts
      {"uuid of ten characters", &read_error<Descriptor>, R"({"id":"not-a-uuid"})",
       "UUID parsing failed: invalid character: found `n` at 1 at line 1 column 18"},
      {"uuid with a capital URN prefix", &read_error<Descriptor>,
       R"({"id":"URN:UUID:6fa459ea-ee8a-3ca4-894e-db77e160355e"})",
       "UUID parsing failed: invalid character: found `U` at 1 at line 1 column 53"},
      {"uuid as a number", &read_error<Descriptor>, R"({"id":5})",
       "invalid type: integer `5`, expected a formatted UUID string at line 1 column 7"},
      {"date alone", &read_error<Descriptor>, R"({"created_at":"2024-03-01"})",
       "premature end of input at line 1 column 26"},
      {"date-time without offset", &read_error<Descriptor>,
       R"({"created_at":"2024-03-01T12:00:00"})", "premature end of input at line 1 column 35"},
      {"no such day", &read_error<Descriptor>, R"({"created_at":"2024-02-30T12:00:00Z"})",
       "input is out of range at line 1 column 36"},
      {"offset of 24 hours", &read_error<Descriptor>,
       R"({"created_at":"2024-03-01T12:00:00+24:00"})",
       "input is out of range at line 1 column 41"},
      {"timestamp as a number", &read_error<Descriptor>, R"({"created_at":5})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 "
       "column 15"},
      {"key without padding", &read_error<Descriptor>, R"({"min_key":"AAECAwQFBgcICQoLDA0ODw"})",
       "invalid base64 length: 22 characters is not a multiple of 4 at line 1 column 35"},
      {"key of 15 bytes", &read_error<Descriptor>, R"({"min_key":"AAECAwQFBgcICQoLDA0O"})",
       "expected 16 bytes, got 15 at line 1 column 33"},
      {"empty key", &read_error<Descriptor>, R"({"max_key":""})",
       "expected 16 bytes, got 0 at line 1 column 13"},
  };
  // Rows are independent of one another, so they can be added or reordered freely within the
  // table.
  for (const Case& c : cases) {
    // The left side is a std::string, so the characters are compared and not the pointers. The
    // position is part of the string: a reader that words a fault correctly but stops one
    // character later still fails. EXPECT lets the remaining rows run after a mismatch, so one run
    // shows every row that broke.
    EXPECT_EQ(c.read(c.text), c.message) << c.fault;
  }
}

}  // namespace
}  // namespace zelkra::catalog
