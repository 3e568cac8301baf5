/*
 * Checks the JSON form of SstDescriptor by comparing one fully populated value with one
 * hand-written text. full_descriptor and golden_text are that pair, so a change to a member has to
 * be made in both. rewritten parses the golden text into a generic tree, transforms it and writes
 * it again, which tries the reader on array and shuffled forms that the writer does not produce.
 * Further tests cover defaults, array lengths, bounds that JSON cannot hold, and the names of the
 * kinds.
 */
#include "zelkra/catalog/tables/sst_descriptor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "zelkra/catalog/records/catalog_test_util.h"

namespace zelkra::catalog {
namespace {

using testing::read_error;
using testing::read_text;
using testing::write_text;
using Descriptor = JsonRecord<SstDescriptor>;
using T = StatScalar::Type;

using testing::uuid;

// Takes int so that plain literals fit in the braces. Each value is converted to uint8_t, so
// anything outside 0 to 255 would wrap modulo 256.
std::vector<uint8_t> bytes(std::initializer_list<int> values) {
  return std::vector<uint8_t>(values.begin(), values.end());
}

// Every member populated, every side-car kind present. Reading tests no relation between the
// kind and the statistics, so one descriptor can carry the edge degree histogram as well.
SstDescriptor full_descriptor() {
  SstDescriptor d;
  d.id = uuid("0194a3b2-7c1d-7e4f-8a9b-0c1d2e3f4a5b");
  d.kind = SstKind::Nodes;
  d.scope = "Person";
  d.level = 1;
  d.path = "sst/level1/a.parquet";
  d.size_bytes = 123456;
  d.row_count = 1000;
  d.created_at = UtcTimestamp{1709294400, 250'000'000};  // 2024-03-01T12:00:00.250Z
  // min_key gets the bytes 0 to 15 and max_key 255 down to 240. As neighbouring bytes differ, a
  // reversed or shifted key would change the base64 text, which starts with AAEC and //79.
  for (int i = 0; i < 16; ++i) {
    d.min_key[i] = static_cast<uint8_t>(i);
    d.max_key[i] = static_cast<uint8_t>(255 - i);
  }
  d.min_lsn = 5;
  d.max_lsn = 900;
  d.schema_version_min = 1;
  d.schema_version_max = 3;
  // The bounds pin number formats: 0.1f must be written as 0.1 and not with the extra digits it
  // has as a double, and 1e16 and 1e13f keep the exponent form. Each bound carries its own type,
  // so name can pair a Utf8 min with a LargeUtf8 max, and blob has a min but no max.
  d.property_stats = {
      {"age", 2, StatScalar::of<T::Int64>(int64_t{18}), StatScalar::of<T::Int64>(int64_t{99}),
       bytes({72, 76, 76, 43, 1, 2})},
      {"score", 0, StatScalar::of<T::Float64>(0.5), StatScalar::of<T::Float64>(1e16), std::nullopt},
      {"ratio", 0, StatScalar::of<T::Float32>(0.1f), StatScalar::of<T::Float32>(1e13f),
       std::nullopt},
      {"name", 0, StatScalar::of<T::Utf8>(std::string("Ada")),
       StatScalar::of<T::LargeUtf8>(std::string("Zo\xc3\xab \"q\"")), std::nullopt},
      {"flag", 0, StatScalar::of<T::Bool>(false), StatScalar::of<T::Bool>(true), std::nullopt},
      {"blob", 3, StatScalar::of<T::Binary>(bytes({0, 255})), std::nullopt, std::nullopt},
  };
  EdgeTableStats edges;
  edges.key_count = 40;
  edges.tombstone_count = 1;
  edges.degree_histogram.counts[0] = 5;
  edges.degree_histogram.counts[1] = 4;
  // Sets the last of the 64 counters to the largest 32-bit value, so both ends of the array show
  // in the golden text.
  edges.degree_histogram.counts[63] = 4294967295u;
  edges.degree_histogram.max_degree = 77;
  edges.degree_histogram.sum_degree = 310;
  d.kind_specific.variant = edges;
  // The size 3236 is 32 x 100 + 36 for the 100 blocks. The hash is the largest u64, which would
  // not survive a detour through double or a signed integer.
  d.bloom = BloomDescriptor{"sst/level1/a.bloom", 3236, 1000, 10, 100, 18446744073709551615u};
  // A paged companion of size 0 is still present and is written as an object; only an empty
  // optional becomes null.
  d.unique_property_indices = {{"email", "sst/level1/a.uniq", 4096, 998, SidecarFormat::PagedV1,
                                PagedPropertyIndexDescriptor{"sst/level1/a.uniq.paged", 0}, false}};
  // The initializer stops before temporal_complete, which therefore keeps its default and appears
  // as false in the golden text.
  d.equality_property_indices = {{"city", "sst/level1/a.eq", 2048, 40,
                                  EqualityKeyEncoding::ScalarV1, true, true,
                                  SidecarFormat::BincodeV0, std::nullopt, true}};
  d.composite_equality_indices = {{{"first", "last"},
                                   "sst/level1/a.comp",
                                   8192,
                                   700,
                                   false,
                                   CompositeKeyEncoding::TupleV1,
                                   SidecarFormat::PagedV1,
                                   PagedPropertyIndexDescriptor{"sst/level1/a.comp.paged", 512},
                                   false}};
  // The counts of the two labels, 1000 and 200, add up to the posting count of 1200. Each pair is
  // written as a two-element array.
  d.label_index = LabelIndexDescriptor{"sst/level1/a.labels", 300, 2, 1200, SidecarFormat::PagedV1,
                                       {{0, 1000}, {3, 200}}};
  // parent_sst_id copies d.id, so the id has to be assigned before this statement.
  d.node_locator = NodeLocatorDescriptor{
      "sst/level1/a.loc", 16000, 1000,
      NodePropertyPagesDescriptor{uuid("6fa459ea-ee8a-3ca4-894e-db77e160355e"), d.id,
                                  "sst/level1/a.npp", 65536, 1, 1000, 2500, 3, 4, 1234567890123}};
  // The negative Int32 and Date32 bounds check that the sign is kept. The born entry pairs a
  // Date32 min with a TimestampMicrosUtc max, so two bounds of one property may differ in type.
  d.per_label_property_stats = {
      {0, "age", 2, StatScalar::of<T::Int32>(int32_t{-5}), StatScalar::of<T::Int32>(int32_t{120}),
       bytes({72, 76, 76, 43, 0, 9})},
      {3, "born", 1, StatScalar::of<T::Date32>(int32_t{-1}),
       StatScalar::of<T::TimestampMicrosUtc>(int64_t{1709294400250000}), std::nullopt},
  };
  return d;
}

// Yields 64 numbers: 5 and 4, then 61 zeros for i = 2 to 62, then the top value. They match the
// indices 0, 1 and 63 that full_descriptor sets.
std::string counts_text() {
  std::string text = "[5,4";
  for (int i = 2; i < 63; ++i) text += ",0";
  return text + ",4294967295]";
}

// The comparison is byte for byte, so key order, absent white space and number format all count.
// The max of name is an ordinary literal because a raw one would keep \xc3 as four characters
// instead of one byte.
std::string golden_text() {
  return std::string(
             R"({"id":"0194a3b2-7c1d-7e4f-8a9b-0c1d2e3f4a5b","kind":"Nodes","scope":"Person",)"
             R"("level":1,"path":"sst/level1/a.parquet","size_bytes":123456,"row_count":1000,)"
             R"("created_at":"2024-03-01T12:00:00.250Z","min_key":"AAECAwQFBgcICQoLDA0ODw==",)"
             R"("max_key":"//79/Pv6+fj39vX08/Lx8A==","min_lsn":5,"max_lsn":900,)"
             R"("schema_version_min":1,"schema_version_max":3,"property_stats":[)"
             R"({"name":"age","null_count":2,"min":{"type":"Int64","value":18},)"
             R"("max":{"type":"Int64","value":99},"ndv_estimate":[72,76,76,43,1,2]},)"
             R"({"name":"score","null_count":0,"min":{"type":"Float64","value":0.5},)"
             R"("max":{"type":"Float64","value":1e16},"ndv_estimate":null},)"
             R"({"name":"ratio","null_count":0,"min":{"type":"Float32","value":0.1},)"
             R"("max":{"type":"Float32","value":1e13},"ndv_estimate":null},)"
             R"({"name":"name","null_count":0,"min":{"type":"Utf8","value":"Ada"},)"
             "\"max\":{\"type\":\"LargeUtf8\",\"value\":\"Zo\xc3\xab \\\"q\\\"\"},"
             R"("ndv_estimate":null},)"
             R"({"name":"flag","null_count":0,"min":{"type":"Bool","value":false},)"
             R"("max":{"type":"Bool","value":true},"ndv_estimate":null},)"
             R"({"name":"blob","null_count":3,"min":{"type":"Binary","value":[0,255]},)"
             R"("max":null,"ndv_estimate":null}],)"
             R"("kind_specific":{"kind":"Edges","key_count":40,"tombstone_count":1,)"
             R"("degree_histogram":{"counts":)") +
         counts_text() +
         R"(,"max_degree":77,"sum_degree":310}},)"
         R"("bloom":{"path":"sst/level1/a.bloom","size_bytes":3236,"key_count":1000,)"
         R"("bits_per_key":10,"block_count":100,"xxhash3_64":18446744073709551615},)"
         R"("unique_property_indices":[{"property":"email","path":"sst/level1/a.uniq",)"
         R"("size_bytes":4096,"entry_count":998,"format":"paged_v1",)"
         R"("paged":{"path":"sst/level1/a.uniq.paged","size_bytes":0},)"
         R"("paged_build_unsupported":false}],)"
         R"("equality_property_indices":[{"property":"city","path":"sst/level1/a.eq",)"
         R"("size_bytes":2048,"distinct_values":40,"key_encoding":"scalar_v1",)"
         R"("mixed_type_complete":true,"numeric_complete":true,"format":"bincode_v0",)"
         R"("paged":null,"paged_build_unsupported":true,"temporal_complete":false}],)"
         R"("composite_equality_indices":[{"properties":["first","last"],)"
         R"("path":"sst/level1/a.comp","size_bytes":8192,"distinct_values":700,)"
         R"("mixed_type_complete":false,"key_encoding":"tuple_v1","format":"paged_v1",)"
         R"("paged":{"path":"sst/level1/a.comp.paged","size_bytes":512},)"
         R"("paged_build_unsupported":false}],)"
         R"("label_index":{"path":"sst/level1/a.labels","size_bytes":300,"label_count":2,)"
         R"("posting_count":1200,"format":"paged_v1","per_label_counts":[[0,1000],[3,200]]},)"
         R"("node_locator":{"path":"sst/level1/a.loc","size_bytes":16000,"entry_count":1000,)"
         R"("property_pages":{"id":"6fa459ea-ee8a-3ca4-894e-db77e160355e",)"
         R"("parent_sst_id":"0194a3b2-7c1d-7e4f-8a9b-0c1d2e3f4a5b","path":"sst/level1/a.npp",)"
         R"("size_bytes":65536,"format_version":1,"node_count":1000,"cell_count":2500,)"
         R"("property_count":3,"page_count":4,"content_xxh3":1234567890123}},)"
         R"("per_label_property_stats":[{"label_id":0,"property":"age","null_count":2,)"
         R"("min":{"type":"Int32","value":-5},"max":{"type":"Int32","value":120},)"
         R"("ndv_estimate":[72,76,76,43,0,9]},{"label_id":3,"property":"born","null_count":1,)"
         R"("min":{"type":"Date32","value":-1},)"
         R"("max":{"type":"TimestampMicrosUtc","value":1709294400250000},"ndv_estimate":null}]})";
}

// Rewrites a document: every object becomes the array of its values (the positional form of
// every record, the records' keys being in declaration order), or has its members reversed and
// an undeclared member added.
enum class Rewrite { Positional, ReversedWithExtraKey };

// Recurses through arrays and objects, so nested records and those in lists change form too;
// scalars come back as they are. In positional form {"type":"Int64","value":18} becomes
// ["Int64",18]. In reversed form "value" precedes "type", so the reader meets a value before the
// tag that tells how to read it.
core::JsonValue rewrite(const core::JsonValue& value, Rewrite how) {
  if (const auto* items = std::get_if<core::JsonValue::Array>(&value.data)) {
    core::JsonValue::Array out;
    for (const auto& item : *items) out.push_back(rewrite(item, how));
    return {std::move(out)};
  }
  const auto* members = std::get_if<core::JsonValue::Object>(&value.data);
  if (!members) return value;
  if (how == Rewrite::Positional) {
    core::JsonValue::Array out;
    for (const auto& [key, item] : *members) out.push_back(rewrite(item, how));
    return {std::move(out)};
  }
  core::JsonValue::Object out;
  // The undeclared member goes first and holds an array, so the reader has to skip a nested value
  // before it has seen any declared key. The empty braces make a null, giving [1,null].
  out.emplace_back("zz_note", core::JsonValue{core::JsonValue::Array{{uint64_t{1}}, {}}});
  for (auto it = members->rbegin(); it != members->rend(); ++it) {
    out.emplace_back(it->first, rewrite(it->second, how));
  }
  return {std::move(out)};
}

// The tree has to hold integers exactly: if the bloom hash 18446744073709551615 were rounded here,
// the comparison with full_descriptor would fail.
std::string rewritten(const std::string& text, Rewrite how) {
  JsonReader r(text);
  const core::JsonValue value = r.read_buffered();
  std::string out;
  JsonWriter w(out);
  write_buffered(w, rewrite(value, how));
  return out;
}

TEST(SstDescriptor, FullDescriptorWritesGoldenBytes) {
  EXPECT_EQ(write_text<Descriptor>(full_descriptor()), golden_text());
}

TEST(SstDescriptor, ReadsBackFromObjectPositionalAndShuffledForms) {
  const SstDescriptor expected = full_descriptor();
  const std::string golden = golden_text();
  EXPECT_EQ(read_text<Descriptor>(golden), expected);
  const std::string positional = rewritten(golden, Rewrite::Positional);
  // Confirms that the text really changed form; otherwise the next check would only repeat the one
  // on the golden text.
  ASSERT_EQ(positional.front(), '[');
  EXPECT_EQ(read_text<Descriptor>(positional), expected);
  const std::string shuffled = rewritten(golden, Rewrite::ReversedWithExtraKey);
  ASSERT_TRUE(shuffled.starts_with(R"({"zz_note":[1,null],"per_label_property_stats")"));
  EXPECT_EQ(read_text<Descriptor>(shuffled), expected);
  // The same text with white space between the tokens.
  std::string spaced;
  bool in_string = false;
  // Adds white space only between tokens, since the colons inside the created_at string must stay
  // as they are. A backslash is copied together with the character after it, so the escaped quotes
  // around q do not flip in_string.
  for (size_t i = 0; i < golden.size(); ++i) {
    const char c = golden[i];
    spaced += c;
    if (in_string && c == '\\') {
      spaced += golden[++i];
    } else if (c == '"') {
      in_string = !in_string;
    } else if (!in_string && (c == ',' || c == ':' || c == '{' || c == '[')) {
      spaced += " \n\t\r";
    }
  }
  EXPECT_EQ(read_text<Descriptor>(spaced), expected);
}

// Holds the 15 required members and nothing else. kind is EdgesInv while kind_specific says Nodes,
// which reads without error because the two are not checked against each other.
constexpr std::string_view kRequiredOnly =
    R"({"id":"0194a3b2-7c1d-7e4f-8a9b-0c1d2e3f4a5b","kind":"EdgesInv","scope":"KNOWS",)"
    R"("level":0,"path":"sst/level0/b.edges","size_bytes":10,"row_count":1,)"
    R"("created_at":"2024-03-01T12:00:00Z","min_key":"AAAAAAAAAAAAAAAAAAAAAA==",)"
    R"("max_key":"AAAAAAAAAAAAAAAAAAAAAA==","min_lsn":1,"max_lsn":1,"schema_version_min":0,)"
    R"("schema_version_max":0,"kind_specific":{"kind":"Nodes","tombstone_count":0}})";

TEST(SstDescriptor, AbsentListsAndSidecarsTakeDefaultsAndAreWrittenEmpty) {
  const SstDescriptor d = read_text<Descriptor>(kRequiredOnly);
  EXPECT_EQ(d.kind, SstKind::EdgesInv);
  EXPECT_TRUE(d.property_stats.empty() && d.unique_property_indices.empty() &&
              d.equality_property_indices.empty() && d.composite_equality_indices.empty() &&
              d.per_label_property_stats.empty());
  EXPECT_FALSE(d.bloom || d.label_index || d.node_locator);
  // Writing does not leave out defaults: empty lists become [] and absent records null, each in
  // its declared place, so property_stats reappears ahead of kind_specific.
  const std::string written = write_text<Descriptor>(d);
  EXPECT_TRUE(written.ends_with(
      R"("property_stats":[],"kind_specific":{"kind":"Nodes","tombstone_count":0},)"
      R"("bloom":null,"unique_property_indices":[],"equality_property_indices":[],)"
      R"("composite_equality_indices":[],"label_index":null,"node_locator":null,)"
      R"("per_label_property_stats":[]})"))
      << written;
  // null for the optional side-car records reads as none.
  std::string with_nulls(kRequiredOnly);
  // Inserts before the closing brace, the last character of the text.
  with_nulls.insert(with_nulls.size() - 1,
                    R"(,"bloom":null,"label_index":null,"node_locator":null)");
  EXPECT_EQ(read_text<Descriptor>(with_nulls), d);
}

TEST(SstDescriptor, ArrayFormHoldsSixteenToTwentyThreeValues) {
  const std::string full = rewritten(golden_text(), Rewrite::Positional);
  JsonReader r(full);
  core::JsonValue value = r.read_buffered();
  auto& items = std::get<core::JsonValue::Array>(value.data);
  // Writes the first count values as an array. count must not exceed items.size(), and since items
  // is captured by reference, a value pushed later is seen as well.
  auto text_of = [&](size_t count) {
    core::JsonValue::Array head(items.begin(), items.begin() + count);
    std::string out;
    JsonWriter w(out);
    write_buffered(w, core::JsonValue{head});
    return out;
  };
  // Sixteen values end at kind_specific, the last required member, so the seven after it take
  // their defaults.
  const SstDescriptor sixteen = read_text<Descriptor>(text_of(16));
  EXPECT_EQ(sixteen.property_stats, full_descriptor().property_stats);
  EXPECT_FALSE(sixteen.bloom || sixteen.node_locator);
  EXPECT_TRUE(sixteen.per_label_property_stats.empty());
  // With 15 values kind_specific is missing. property_stats has a default but stands before it, so
  // an array cannot leave it out. The column reported is that of the closing bracket.
  EXPECT_EQ(read_error<Descriptor>(text_of(15)),
            "invalid length 15, expected struct SstDescriptor with 23 elements at line 1 column " +
                std::to_string(text_of(15).size()));
  // Adds a 24th value of one digit. The text then ends in "0]", so the error column, size minus
  // one, points at that digit.
  items.push_back({uint64_t{0}});
  const std::string too_long = text_of(24);
  EXPECT_EQ(read_error<Descriptor>(too_long),
            "trailing characters at line 1 column " + std::to_string(too_long.size() - 1));
}

TEST(SstDescriptor, BoundsWithoutJsonFormAreWrittenAsAbsent) {
  SstDescriptor d = full_descriptor();
  // NaN, infinity and a string that is not valid UTF-8 have no JSON form. Each is put into one
  // bound only, so the checks below can show that the opposite bound is kept.
  d.property_stats[1].min = StatScalar::of<T::Float64>(std::numeric_limits<double>::quiet_NaN());
  d.property_stats[2].max = StatScalar::of<T::Float32>(-std::numeric_limits<float>::infinity());
  d.per_label_property_stats[0].max = StatScalar::of<T::Utf8>(std::string("a\xff"));
  // The result cannot equal d as a whole, because the three bounds come back empty; hence the
  // checks member by member.
  const SstDescriptor back = read_text<Descriptor>(write_text<Descriptor>(d));
  EXPECT_FALSE(back.property_stats[1].min);
  EXPECT_EQ(back.property_stats[1].max, d.property_stats[1].max);
  EXPECT_FALSE(back.property_stats[2].max);
  EXPECT_FALSE(back.per_label_property_stats[0].max);
  EXPECT_EQ(back.per_label_property_stats[0].min, d.per_label_property_stats[0].min);
}

TEST(SstDescriptor, KindNamesReadInBothEnumerationForms) {
  using Kind = JsonEnum<SstKind>;
  for (const SstKind kind : {SstKind::Nodes, SstKind::EdgesFwd, SstKind::EdgesInv,
                             SstKind::VectorGraph, SstKind::TextIndex}) {
    EXPECT_EQ(read_text<Kind>(write_text<Kind>(kind)), kind);
  }
  // A name may also come as the single key of an object whose value is null.
  EXPECT_EQ(read_text<Kind>(R"({"EdgesInv":null})"), SstKind::EdgesInv);
  // Names are matched by case. Column 10 is the closing quote, so the error is raised once the
  // whole string has been read.
  EXPECT_EQ(read_error<Kind>(R"("edgesfwd")"),
            "unknown variant `edgesfwd`, expected one of `Nodes`, `EdgesFwd`, `EdgesInv`, "
            "`VectorGraph`, `TextIndex` at line 1 column 10");
  EXPECT_EQ(read_error<Kind>("null"), "expected value at line 1 column 1");
  // Only null is accepted as the value; the error points at the 1 in column 10.
  EXPECT_EQ(read_error<Kind>(R"({"Nodes":1})"),
            "invalid type: integer `1`, expected unit at line 1 column 10");
  EXPECT_EQ(read_error<Kind>(R"({"Nodes":null,"x":1})"), "expected value at line 1 column 17");
}

}  // namespace
}  // namespace zelkra::catalog
