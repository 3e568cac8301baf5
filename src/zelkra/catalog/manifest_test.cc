/*
 * Pins the JSON form of manifests and pointers: exact bytes, the accepted input forms, and the
 * error texts with their positions. Two fixtures feed the tests: a bootstrap manifest with fixed
 * content, which is compared with literal bytes, and a populated one, which is written, read back
 * and compared with itself. The populated fixture draws fresh ids on each call, so a test must
 * build it once and copy it. The remaining tests cover equality, label ids and single records read
 * on their own.
 */
#include "zelkra/catalog/manifest.h"

#include <gtest/gtest.h>

#include <functional>

#include "zelkra/catalog/records/catalog_test_util.h"
#include "zelkra/core/errors/storage_error.h"

namespace zelkra::catalog {
namespace {

using testing::read_error;
using testing::read_text;
using testing::write_text;

using testing::uuid;

// Also appears literally in kBootstrapBytes; the two must stay the same for the byte comparison to
// hold.
constexpr std::string_view kWriter = "0194a3b2-7c1d-7e4f-8a9b-0c1d2e3f4a5b";

Manifest bootstrap_manifest() {
  Manifest m;
  m.writer_id = uuid(kWriter);
  m.created_at = UtcTimestamp{1709294400, 0};  // 2024-03-01T12:00:00Z
  return m;
}

SstDescriptor stats_table(SstKind kind, std::string scope, KindSpecificStats stats) {
  SstDescriptor d;
  // A fresh id on each call means that two tables built from the same arguments are not equal, and
  // the path changes with the id.
  d.id = Uuid::new_v7();
  d.kind = kind;
  d.scope = std::move(scope);
  d.path = "sst/level0/" + d.id.to_string();
  d.created_at = UtcTimestamp{1709294400, 5'000};
  d.max_key.fill(0xFF);
  d.kind_specific = std::move(stats);
  return d;
}

// Every record kind of a manifest, with Search-LSM states of both index kinds.
Manifest populated_manifest() {
  Manifest m = bootstrap_manifest();
  m.version = 12;
  m.epoch = 3;
  m.created_at = UtcTimestamp{1709294400, 5};
  m.schema.version = 2;
  m.schema.labels["Doc"] = {"Doc", {{"title", {DataType::Kind::Utf8}, false, false, true}}};
  m.schema.indexes = {{"idx_Doc_title", "Doc", {"title"}}};
  SstDescriptor nodes = stats_table(SstKind::Nodes, "Doc", {NodeTableStats{1}});
  // The equality test changes the digest of this bloom descriptor through ssts[0], so the table
  // must stay first and keep one.
  nodes.bloom = BloomDescriptor{"sst/level0/x.bloom", 68, 3, 10, 1, 42};
  nodes.property_stats = {{"title", 0, StatScalar::of<StatScalar::Type::Utf8>(std::string("a")),
                           StatScalar::of<StatScalar::Type::Utf8>(std::string("z")),
                           std::vector<uint8_t>{'H', 'L', 'L', '+', 7}}};
  // Position matters: the search state below refers to ssts[4], the text index table, and to
  // ssts[0], the node table.
  m.ssts = {
      nodes, stats_table(SstKind::EdgesFwd, "LINKS", {EdgeTableStats{}}),
      stats_table(SstKind::EdgesInv, "LINKS", {EdgeTableStats{}}),
      stats_table(SstKind::VectorGraph, "vec", {VectorGraphStats{3, "dot", 2, 8, 16, 1.2f, 0}}),
      stats_table(SstKind::TextIndex, "txt", {TextIndexStats{2, 9, 30}})};
  // One segment without a digest and one with, so that both written forms pass through the round
  // trip.
  m.wal_segments = {{1, "tenants/ns/wal/0000000000000001.wal", 0, std::nullopt},
                    {2, "tenants/ns/wal/0000000000000002.wal", 17, 0xDEADBEEF}};
  // The repeated name must survive the round trip, although only its first position is an id that
  // lookup returns.
  m.label_dict = LabelDict::from_names({"Doc", "Person", "Doc"});
  m.vector_indexes = {
      {"vec", "Doc", "embedding", 3, VectorMetric::Dot, 8, 16, 1.2f, VectorQuantization::Int8}};
  m.text_indexes = {{"txt", "Doc", {"title", "body"}}};
  m.search_index_builds = {{SstKind::TextIndex, "txt", "search-lsm-v1:00", 17}};

  SearchLsmState text;
  text.index_name = "txt";
  text.kind = SearchIndexKind::Text;
  text.catalog_signature = "search-lsm-v1:00";
  text.generation_id = Uuid::new_v7();
  text.status = SearchLsmStatus::Active;
  text.next_event_seq = 10;
  text.base_frontier = 4;
  SearchSegmentRef base;
  base.sst_id = m.ssts[4].id;
  base.role = SearchSegmentRole::Base;
  base.format = SearchSegmentFormat::TextV3Base;
  base.event_ranges = {{0, 3}};
  base.stats.variant =
      TextSegmentStats{SearchStatValue::absolute(2), SearchStatValue::delta(-3), 1};
  SearchSegmentRef delta;
  // This id belongs to no table in ssts, nor do the two made for the coverage below; the round
  // trip expects reading to accept such references.
  delta.sst_id = Uuid::new_v7();
  delta.format = SearchSegmentFormat::TextV4;
  delta.payload = SearchSegmentPayload::ShadowOnly;
  delta.event_ranges = {{4, 9}};
  delta.complete_filter_properties = {"title"};
  text.segments = {base, delta};
  text.proven_empty_event_ranges = {{10, 10}};
  // Each entry carries a different disposition type, and the second has no event ranges, so the
  // variants and an empty nested list are both exercised.
  text.coverage = {{m.ssts[0].id, 17, {{0, 9}}, {ProvenEmptyDisposition{1, 77}}},
                   {Uuid::new_v7(), 3, {}, {LogicalRewriteDisposition{5}}},
                   {Uuid::new_v7(), 4, {{2, 2}}, {SegmentDisposition{}}}};
  text.compat_barrier_sst_id = m.ssts[4].id;
  text.equal_lsn_conflict_count = 1;
  // Most members, the kind among them, are left at their defaults here, in contrast to the text
  // state.
  SearchLsmState vector;
  vector.index_name = "vec";
  SearchSegmentRef vector_segment;
  vector_segment.format = SearchSegmentFormat::VectorV6;
  // The lowest 64-bit value has no positive counterpart, so a writer or reader that handled the
  // sign by plain negation would fail on it.
  vector_segment.stats.variant = VectorSegmentStats{SearchStatValue::delta(INT64_MIN)};
  vector.segments = {vector_segment};
  m.search_lsm = {text, vector};
  return m;
}

// Empty lists are written out as [] rather than left out, though reading does not need them.
constexpr std::string_view kBootstrapBytes =
    R"({"version":0,"epoch":0,"writer_id":"0194a3b2-7c1d-7e4f-8a9b-0c1d2e3f4a5b",)"
    R"("created_at":"2024-03-01T12:00:00Z","schema":{"version":0,"labels":{},"edge_types":{},)"
    R"("constraints":[],"indexes":[]},"ssts":[],"wal_segments":[],"label_dict":[],)"
    R"("vector_indexes":[],"text_indexes":[],"search_index_builds":[],"search_lsm":[]})";

TEST(Manifest, BootstrapManifestWritesEveryMemberInOrder) {
  EXPECT_EQ(write_manifest(bootstrap_manifest()), kBootstrapBytes);
  EXPECT_EQ(read_manifest(kBootstrapBytes), bootstrap_manifest());
  const ManifestPointer pointer{0, 0, "tenants/ns/manifest/v0000000000000000.json"};
  EXPECT_EQ(
      write_pointer(pointer),
      R"({"version":0,"epoch":0,"manifest_path":"tenants/ns/manifest/v0000000000000000.json"})");
  // The keys come in reverse order with an unknown nested member first and white space on both
  // sides; none of this may affect the result.
  EXPECT_EQ(read_pointer(R"( {"note":{"a":[]},"manifest_path":"p","epoch":2,"version":1} )"),
            (ManifestPointer{1, 2, "p"}));
}

// The body digest is written after the path; a pointer without it (written before the field
// existed) or with null reads as one without a digest.
TEST(Manifest, PointerBodyDigestIsOptional) {
  // The digest is above both 2^53 and the signed 64-bit maximum, so passing it through a double or
  // a signed integer would change the digits.
  const ManifestPointer with{3, 1, "ns/manifest/v0000000000000003.json", 0xfedcba9876543210};
  const std::string bytes = write_pointer(with);
  EXPECT_EQ(bytes, R"({"version":3,"epoch":1,"manifest_path":"ns/manifest/v0000000000000003.json",)"
                   R"("body_xxh3":18364758544493064720})");
  EXPECT_EQ(read_pointer(bytes), with);
  EXPECT_EQ(read_pointer(R"({"version":1,"epoch":2,"manifest_path":"p","body_xxh3":null})"),
            (ManifestPointer{1, 2, "p", std::nullopt}));
  EXPECT_EQ(read_pointer(R"([1,2,"p",7])"), (ManifestPointer{1, 2, "p", 7}));
  // The digest is the last element, so the array form may end before it; the line above gives it
  // as the fourth element.
  EXPECT_EQ(read_pointer(R"([1,2,"p"])"), (ManifestPointer{1, 2, "p", std::nullopt}));
}

TEST(Manifest, PopulatedManifestRoundTripsThroughBothForms) {
  const Manifest m = populated_manifest();
  const std::string bytes = write_manifest(m);
  EXPECT_EQ(read_manifest(bytes), m);
  // The array form of the manifest itself, every nested record left in object form.
  JsonReader r(bytes);
  core::JsonValue value = r.read_buffered();
  core::JsonValue::Array members;
  // Array elements are matched by position, so this depends on the object yielding its members in
  // the order they were written. The items are moved out, which leaves the parsed value unusable
  // afterwards.
  for (auto& [key, item] : std::get<core::JsonValue::Object>(value.data)) {
    members.push_back(std::move(item));
  }
  std::string positional;
  JsonWriter w(positional);
  write_buffered(w, core::JsonValue{members});
  EXPECT_EQ(read_manifest(positional), m);
  // Written back from what was read: the same bytes.
  EXPECT_EQ(write_manifest(read_manifest(bytes)), bytes);
}

TEST(Manifest, AbsentListsDefaultAndRequiredMembersAreReportedInOrder) {
  // Besides the missing lists, the keys are in reverse order and the writer id is in upper case
  // without hyphens; the result must still equal the bootstrap manifest.
  const Manifest minimal = read_manifest(
      R"({"schema":{"version":0,"labels":{},"edge_types":{}},"created_at":"2024-03-01T12:00:00Z",)"
      R"("writer_id":"0194A3B27C1D7E4F8A9B0C1D2E3F4A5B","epoch":0,"version":0})");
  EXPECT_EQ(minimal, bootstrap_manifest());
  struct Case {
    const char* text;
    const char* message;
  };
  // A bad value or a repeated key is reported as soon as it is met, a missing member only at the
  // closing brace. In the first case the bad id at column 28 therefore wins over the absent epoch.
  // In the second, epoch and writer_id are both absent and the earlier in member order is named,
  // at column 49, where the object closes. The repeated epoch is reported at column 30, the end of
  // its second key, before its value is read.
  const Case cases[] = {
      {R"({"version":1,"writer_id":"x"})",
       "UUID parsing failed: invalid character: found `x` "
       "at 1 at line 1 column 28"},
      {R"({"version":1,"created_at":"2024-03-01T12:00:00Z"})",
       "missing field `epoch` at line 1 column 49"},
      {R"({"version":1,"epoch":1,"epoch":1})", "duplicate field `epoch` at line 1 column 30"},
      {R"({"label_dict":null})", "invalid type: null, expected a sequence at line 1 column 18"},
      {R"({"writer_id":5})",
       "invalid type: integer `5`, expected a formatted UUID string at line 1 column 14"},
      {R"(["x"])", "invalid type: string \"x\", expected u64 at line 1 column 4"},
      {R"([0,0])",
       "invalid length 2, expected struct Manifest with 12 elements at line 1 column 5"},
  };
  for (const Case& c : cases) {
    try {
      read_manifest(c.text);
      // Reached only when nothing was thrown, so input that is wrongly accepted fails the test
      // too.
      ADD_FAILURE() << "read " << c.text;
    } catch (const core::JsonError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.text;
    }
  }
  try {
    read_manifest(std::string(kBootstrapBytes) + " x");
    ADD_FAILURE() << "read trailing characters";
  } catch (const core::JsonError& e) {
    // message() gives the text without the line and column that what() appends.
    EXPECT_EQ(e.message(), "trailing characters");
  }
  EXPECT_EQ(read_error<JsonRecord<ManifestPointer>>(R"({"version":1,"epoch":1})"),
            "missing field `manifest_path` at line 1 column 23");
}

TEST(Manifest, EqualityIgnoresCreatedAtOnlyWhenAsked) {
  const Manifest m = populated_manifest();
  // Copying keeps the generated ids; a second call to the fixture would differ in them as well.
  Manifest later = m;
  later.created_at.seconds += 1;
  EXPECT_NE(later, m);
  EXPECT_TRUE(later.equal_ignoring_created_at(m));
  // One change for each of the eleven members other than created_at. A new manifest member needs
  // an entry here, or a comparison that forgets it would go unnoticed.
  const std::function<void(Manifest&)> changes[] = {
      [](Manifest& x) { ++x.version; },
      [](Manifest& x) { ++x.epoch; },
      [](Manifest& x) { x.writer_id.bytes[15] ^= 1; },
      [](Manifest& x) { x.schema.indexes.clear(); },
      [](Manifest& x) { x.ssts[0].bloom->xxhash3_64 = 1; },
      [](Manifest& x) {
        // The list is copied out, edited and assigned back as a whole, because its chunks are
        // shared between copies of the manifest. Setting the absent digest to 0 also shows that
        // the two are different.
        std::vector<WalSegmentDescriptor> segments = x.wal_segments.to_vector();
        segments[0].xxh3 = 0;
        x.wal_segments = segments;
      },
      [](Manifest& x) { x.label_dict.intern("New"); },
      [](Manifest& x) { x.vector_indexes[0].alpha = 1.25f; },
      [](Manifest& x) {
        // The same names in the other order count as a change.
        x.text_indexes[0].properties = {"body", "title"};
      },
      [](Manifest& x) { x.search_index_builds[0].max_node_lsn = 1; },
      [](Manifest& x) { std::swap(x.search_lsm[0], x.search_lsm[1]); },
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    // Starts again from the copy whose created_at already differs, so the change under test is the
    // only possible reason for a false result.
    Manifest other = later;
    changes[i](other);
    EXPECT_FALSE(other.equal_ignoring_created_at(m)) << "change " << i;
  }
  // Zero and negative zero alpha are the same number.
  Manifest zero = m;
  zero.vector_indexes[0].alpha = 0.0f;
  Manifest negative_zero = m;
  // The two zeros have different bit patterns, so a bytewise comparison would tell them apart.
  negative_zero.vector_indexes[0].alpha = -0.0f;
  EXPECT_EQ(zero, negative_zero);
}

TEST(Manifest, WalSegmentDigestIsLeftOutWhenAbsent) {
  using Wal = JsonRecord<WalSegmentDescriptor>;
  const WalSegmentDescriptor plain{3, "w", 9, std::nullopt};
  EXPECT_EQ(write_text<Wal>(plain), R"({"seq":3,"path":"w","last_lsn":9})");
  EXPECT_EQ(read_text<Wal>(R"({"seq":3,"path":"w","last_lsn":9,"xxh3":null})"), plain);
  EXPECT_EQ(read_text<Wal>(R"([3,"w",9])"), plain);
  EXPECT_EQ(read_text<Wal>(R"([3,"w",9,null])"), plain);
  // The largest unsigned 64-bit value must be written digit for digit.
  EXPECT_EQ(write_text<Wal>(WalSegmentDescriptor{3, "w", 9, 18446744073709551615u}),
            R"({"seq":3,"path":"w","last_lsn":9,"xxh3":18446744073709551615})");
  EXPECT_EQ(read_error<Wal>(R"({"seq":3,"path":"w","last_lsn":9,"xxh3":-1})"),
            "invalid value: integer `-1`, expected u64 at line 1 column 42");
  // Unlike the digest, last_lsn is required; the error stands at the closing brace, column 20.
  EXPECT_EQ(read_error<Wal>(R"({"seq":3,"path":"w"})"),
            "missing field `last_lsn` at line 1 column 20");
}

TEST(Manifest, LabelDictionaryKeepsRepeatsAndResolvesFirstIds) {
  const Manifest m = read_manifest(
      R"({"version":0,"epoch":0,"writer_id":"0194a3b2-7c1d-7e4f-8a9b-0c1d2e3f4a5b",)"
      R"("created_at":"2024-03-01T14:00:00+02:00","schema":[0,{},{}],"label_dict":["A","B","A"]})");
  // 14:00 at +02:00 is 12:00 UTC, the same instant as the bootstrap time, so the offset is applied
  // on reading.
  EXPECT_EQ(m.created_at, (UtcTimestamp{1709294400, 0}));
  EXPECT_EQ(m.label_dict.names(), (std::vector<std::string>{"A", "B", "A"}));
  EXPECT_EQ(m.label_dict.id_of("A"), 0u);
  EXPECT_EQ(m.label_dict.id_of("B"), 1u);
  // Id 2 still names "A", although looking up "A" gives 0: ids go to names by position, and names
  // go back to their first position.
  EXPECT_EQ(*m.label_dict.name_of(2), "A");
  EXPECT_EQ(m.label_dict.name_of(3), nullptr);
  EXPECT_NE(write_manifest(m).find(R"("label_dict":["A","B","A"])"), std::string::npos);
  LabelDict dict = m.label_dict;
  EXPECT_EQ(dict.intern("B"), 1u);
  // Three names are listed, the repeat included, so the next id is 3 and not the count of distinct
  // names, 2.
  EXPECT_EQ(dict.intern("C"), 3u);
  EXPECT_EQ(dict.id_of("C"), 3u);
}

TEST(Manifest, VectorIndexDescriptorsReadTheirEnumerationsExactly) {
  using Vector = JsonRecord<VectorIndexDescriptor>;
  // Eight elements are enough because the ninth, quantization, has a default. The metric is given
  // as an object with one key, the other accepted form of an enumeration, while dim and r hold the
  // largest values of their types.
  const VectorIndexDescriptor v =
      read_text<Vector>(R"(["v","L","p",4294967295,{"dot":null},18446744073709551615,1,1])");
  EXPECT_EQ(v.metric, VectorMetric::Dot);
  EXPECT_EQ(v.quantization, VectorQuantization::None);
  EXPECT_EQ(v.alpha, 1.0f);
  EXPECT_EQ(v.r, 18446744073709551615u);
  EXPECT_EQ(read_error<Vector>(R"({"metric":"Cosine"})"),
            "unknown variant `Cosine`, expected one of `cosine`, `dot`, `euclidean` at line 1 "
            "column 18");
  EXPECT_EQ(read_error<Vector>(R"({"quantization":"int4"})"),
            "unknown variant `int4`, expected `none` or `int8` at line 1 column 22");
  // A default covers an absent member only; an explicit null is refused, unlike the optional
  // digests.
  EXPECT_EQ(read_error<Vector>(R"({"quantization":null})"), "expected value at line 1 column 17");
  EXPECT_EQ(read_error<Vector>(R"({"r":-1})"),
            "invalid value: integer `-1`, expected usize at line 1 column 7");
  EXPECT_EQ(read_error<Vector>(R"({"alpha":"1"})"),
            "invalid type: string \"1\", expected f32 at line 1 column 12");
  // Seven elements end before alpha, which has no default, so the array is too short even though
  // eight would do.
  EXPECT_EQ(read_error<Vector>(R"(["v","L","p",1,"dot",1,1])"),
            "invalid length 7, expected struct VectorIndexDescriptor with 9 elements at line 1 "
            "column 25");
  Manifest m = populated_manifest();
  // JSON has no form for infinity, so writing must throw instead of producing text that could not
  // be read back.
  m.vector_indexes[0].alpha = std::numeric_limits<float>::infinity();
  EXPECT_THROW(write_manifest(m), core::StorageError);
}

}  // namespace
}  // namespace zelkra::catalog
