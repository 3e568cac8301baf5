/*
 * Builds node tables from hand-made memtable rows and checks the descriptor, the side objects and
 * their bytes against each other. live_node and dead_node make the rows, build_node_table_output
 * turns them into a FlushBuildOutput, and output_body_bytes reads the bodies back. Side objects
 * are found by position, so the checks depend on the builder's order: the label index when there
 * is one, then the locator, then the pages. The later tests skip the table build and drive its
 * parts directly: the per-label statistics, the scalar hash, the sort memory setting and the label
 * scratch sorter.
 */
#include "zelkra/storage/flush/node_table_build.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/flush/per_label_stats.h"
#include "zelkra/storage/index/property/sidecar_scratch.h"
#include "zelkra/storage/sst/nodes/read/exact_node_record.h"
#include "zelkra/storage/testing/flush_output_bytes.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_node_ids.h"

namespace zelkra::storage::flush {
namespace {

using catalog::StatScalar;
using core::NodeId;
using core::StorageError;
using core::Value;
// The "ns" segment heads object paths in the store but not descriptor paths: one table is
// "ns/sst/level0/..." as an object and "sst/level0/..." in its descriptor.
const NamespacePaths kNodePaths{"", "ns"};

// Serializes the record to JSON, since a row carries payload bytes that the build parses again.
// The build needs ascending ids, so tests add rows with n rising.
FlushNodeRow live_node(uint64_t n, uint64_t lsn, std::vector<uint32_t> labels,
                       core::PropertyMap properties) {
  auto payload = SharedBytes::copy_of(core::NodeWriteRecord::to_json(
      core::NodeWriteRecord{std::move(properties), 1, std::move(labels)}));
  return FlushNodeRow{std::move(payload), test_node_id(n), lsn};
}

// The null payload is what makes the row a tombstone. It keeps its id and LSN, so it still counts
// as a table row and gets a locator entry.
FlushNodeRow dead_node(uint64_t n, uint64_t lsn) {
  return FlushNodeRow{nullptr, test_node_id(n), lsn};
}

std::string side_object_name(const FlushObject& object) {
  return std::string(object.path.parts().back());
}

TEST(NodeTableBuild, WritesTheTableAndItsSideCars) {
  std::vector<FlushNodeRow> rows;
  for (uint64_t i = 0; i < 40; ++i) {
    // Rows 3, 7, ..., 39 are the 10 tombstones. Of the 30 live rows, the 20 even ones carry label
    // 0 and the 10 with i % 4 == 1 carry label 1; the counts expected below follow from this.
    rows.push_back(i % 4 == 3 ? dead_node(i, 100 + i)
                              : live_node(i, 100 + i, {uint32_t(i % 2)}, {{"v", Value::i64(i)}}));
  }
  // The schema declares no property, so no property side-car is due and three side objects remain.
  catalog::Schema schema;
  const auto labels = catalog::LabelDict::from_names({"A", "B"});
  NodeTableBuildReport report;
  FlushBuildOutput out =
      build_node_table_output(kNodePaths, rows, schema, labels, core::process_env(), &report);

  const catalog::SstDescriptor& d = out.descriptor;
  const std::string hex = sst_id_hex(d.id);
  EXPECT_EQ(d.kind, catalog::SstKind::Nodes);
  EXPECT_EQ(d.scope, "");
  EXPECT_EQ(d.path, "sst/level0/" + hex + "-nodes.parquet");
  EXPECT_EQ(out.table.path.text(), "ns/sst/level0/" + hex + "-nodes.parquet");
  // Tombstones count as rows, and the key and LSN bounds run over them too: row 39 is dead (39 % 4
  // == 3), yet it sets max_key and max_lsn.
  EXPECT_EQ(d.row_count, 40u);
  EXPECT_EQ(std::get<catalog::NodeTableStats>(d.kind_specific.variant).tombstone_count, 10u);
  EXPECT_EQ(d.min_key, test_node_id(0).bytes);
  EXPECT_EQ(d.max_key, test_node_id(39).bytes);
  EXPECT_EQ(d.min_lsn, 100u);
  EXPECT_EQ(d.max_lsn, 139u);
  EXPECT_FALSE(out.bloom.has_value()) << "a small table is read whole";
  EXPECT_EQ(output_body_bytes(out.table.body).size(), d.size_bytes);

  // An ASSERT, because the indexing below would run past the vector if an object were absent.
  ASSERT_EQ(out.side_objects.size(), 3u);
  EXPECT_EQ(side_object_name(out.side_objects[0]), hex + "-nodes.labelidx.pidx");
  EXPECT_EQ(side_object_name(out.side_objects[1]), hex + "-nodes.nloc2");
  EXPECT_EQ(side_object_name(out.side_objects[2]), hex + "-nodes.npp");
  ASSERT_TRUE(d.label_index.has_value());
  EXPECT_EQ(d.label_index->path, "sst/level0/" + hex + "-nodes.labelidx.pidx");
  EXPECT_EQ(d.label_index->per_label_counts,
            (std::vector<std::pair<uint32_t, uint64_t>>{{0, 20}, {1, 10}}));
  ASSERT_TRUE(d.node_locator.has_value());
  EXPECT_EQ(d.node_locator->path, "sst/level0/" + hex + "-nodes.nloc2");
  EXPECT_EQ(d.node_locator->entry_count, 40u);
  ASSERT_TRUE(d.node_locator->property_pages.has_value());
  const catalog::NodePropertyPagesDescriptor& pages = *d.node_locator->property_pages;
  EXPECT_EQ(pages.path, "sst/level0/" + hex + "-nodes.npp");
  // The pages carry the table's own id and also name it as their parent, which binds the two
  // together.
  EXPECT_EQ(pages.id, d.id);
  EXPECT_EQ(pages.parent_sst_id, d.id);
  EXPECT_EQ(pages.format_version, 1u);
  EXPECT_EQ(pages.node_count, 40u);
  // One cell per live row, each holding the single property v; node_count includes the tombstones,
  // cell_count does not.
  EXPECT_EQ(pages.cell_count, 30u);
  for (size_t i = 0; i < out.side_objects.size(); ++i) {
    const uint64_t expected = i == 0   ? d.label_index->size_bytes
                              : i == 1 ? d.node_locator->size_bytes
                                       : pages.size_bytes;
    EXPECT_EQ(output_body_bytes(out.side_objects[i].body).size(), expected) << i;
  }
  EXPECT_EQ(report.batch_rows, (std::vector<uint64_t>{40}));
}

// The value region closes the ".nloc2" object: every row's exact record, in row order, holding
// the memtable payload byte for byte; over one batch and over several (the records of the
// batches are encoded beside the walk that parses them).
TEST(NodeTableBuild, ExactRecordsAreTheMemtablePayloads) {
  const std::string long_text(3000, 'z');
  // 300 rows fit in one batch; 2 * 16384 + 77 = 32845 rows make two full batches and one of 77, so
  // the records must keep row order across batch borders.
  for (const uint64_t count : {uint64_t{300}, 2 * kNodeFlushBatchRows + 77}) {
    std::vector<FlushNodeRow> rows;
    for (uint64_t i = 0; i < count; ++i) {
      if (i % 7 == 0) {
        rows.push_back(dead_node(i, i + 1));
      } else {
        // In the small run every odd live row is long. In the large run a long row must also have
        // i % 97 == 1, which with odd i means i = 1, 195, 389, ...: at most 170 rows of 32845, so
        // the data stays small while both kinds of record still occur.
        const bool long_one = i % 2 == 1 && (count <= 300 || i % 97 == 1);
        rows.push_back(live_node(
            i, i + 1, {0}, {{"s", Value::str(long_one ? long_text : "x" + std::to_string(i))}}));
      }
    }
    FlushBuildOutput out = build_node_table_output(kNodePaths, rows, catalog::Schema{},
                                                   catalog::LabelDict::from_names({"A"}));
    // The locator is at index 1 here because the live rows carry label 0, which puts a label index
    // at 0.
    const std::string sidecar = output_body_bytes(out.side_objects[1].body);
    std::vector<std::string> records;
    std::string region;
    for (const FlushNodeRow& row : rows) {
      std::optional<std::string_view> payload;
      if (row.payload) payload = *row.payload;
      // A null pointer encodes a tombstone. The records are kept one by one as well as joined,
      // since their lengths are needed to walk the region below.
      records.push_back(
          sst::nodes::encode_exact_node_record(payload ? &*payload : nullptr, row.lsn));
      region += records.back();
    }
    // The subtraction below is unsigned: with a side-car shorter than the region it would wrap
    // round and substr would throw.
    ASSERT_GE(sidecar.size(), region.size()) << count;
    ASSERT_EQ(sidecar.substr(sidecar.size() - region.size()), region) << count;

    // Steps through the region by the expected record lengths and decodes each slice, so reading
    // back is checked as well as byte equality.
    size_t at = sidecar.size() - region.size();
    size_t compressed = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      const FlushNodeRow& row = rows[i];
      const auto decoded =
          sst::nodes::ExactNodeRecord::decode(sidecar.substr(at, records[i].size()));
      at += records[i].size();
      EXPECT_EQ(decoded.lsn, row.lsn);
      ASSERT_EQ(decoded.payload != nullptr, row.payload != nullptr);
      if (row.payload) {
        EXPECT_EQ(*decoded.payload, *row.payload);
      }
      compressed += records[i][0] == sst::nodes::kExactRecordZstd;
    }
    EXPECT_GT(compressed, 0u) << "long payloads are stored compressed";
  }
}

TEST(NodeTableBuild, OnlyTombstones) {
  std::vector<FlushNodeRow> rows{dead_node(1, 5), dead_node(2, 6), dead_node(3, 7)};
  FlushBuildOutput out = build_node_table_output(kNodePaths, rows, catalog::Schema{},
                                                 catalog::LabelDict::from_names({"A"}));
  const catalog::SstDescriptor& d = out.descriptor;
  // Labels and property values come from payloads, so tombstones leave nothing to index or to
  // count, while the locator and the pages still cover all three rows.
  EXPECT_FALSE(d.label_index.has_value());
  EXPECT_TRUE(d.per_label_property_stats.empty());
  ASSERT_EQ(out.side_objects.size(), 2u) << "the locator and the pages, no label index";
  EXPECT_EQ(d.node_locator->entry_count, 3u);
  EXPECT_EQ(d.node_locator->property_pages->node_count, 3u);
  EXPECT_EQ(d.node_locator->property_pages->cell_count, 0u);
  // Without a label index the locator moves up to index 0. The three payload-free records take 39
  // bytes together, so a change in their encoded length has to be carried into this number.
  const std::string sidecar = output_body_bytes(out.side_objects[0].body);
  EXPECT_EQ(sidecar.substr(sidecar.size() - 39),
            sst::nodes::encode_exact_node_record(nullptr, 5) +
                sst::nodes::encode_exact_node_record(nullptr, 6) +
                sst::nodes::encode_exact_node_record(nullptr, 7));
}

TEST(NodeTableBuild, BatchesOf16384Rows) {
  // The batch limit and one row past it: 16384 rows must not leave an empty second batch, and
  // 16385 split into 16384 and 1. These literals do not follow kNodeFlushBatchRows, so changing
  // the constant fails here.
  for (const uint64_t count : {16384u, 16385u}) {
    std::vector<FlushNodeRow> rows;
    for (uint64_t i = 0; i < count; ++i) rows.push_back(live_node(i, i + 1, {}, {}));
    NodeTableBuildReport report;
    FlushBuildOutput out = build_node_table_output(
        kNodePaths, rows, catalog::Schema{}, catalog::LabelDict{}, core::process_env(), &report);
    const std::vector<uint64_t> expected =
        count == 16384 ? std::vector<uint64_t>{16384} : std::vector<uint64_t>{16384, 1};
    EXPECT_EQ(report.batch_rows, expected) << count;
    EXPECT_EQ(out.descriptor.row_count, count);
  }
}

TEST(NodeTableBuild, RefusesAPayloadThatIsNoNodeRecord) {
  // The JSON breaks off after a key, so parsing fails, and the error must leave the build instead
  // of the row being skipped.
  std::vector<FlushNodeRow> rows{
      FlushNodeRow{SharedBytes::copy_of("{\"properties\":"), test_node_id(1), 1}};
  EXPECT_THROW(build_node_table_output(kNodePaths, rows, catalog::Schema{}, catalog::LabelDict{}),
               StorageError);
}

TEST(NodeTableBuild, AnInvalidSortMemoryFailsTheBuild) {
  // A lone tombstone has no label or property to sort, yet the bad setting still fails the build,
  // because settings are read when the builders are made, before any row is fed.
  std::vector<FlushNodeRow> rows{dead_node(1, 1)};
  EXPECT_THROW_MESSAGE(
      build_node_table_output(kNodePaths, rows, catalog::Schema{}, catalog::LabelDict{},
                              core::env_from_map({{"ZELKRA_SIDECAR_SORT_MEMORY_BYTES", "64k"}})),
      StorageError,
      "precondition failed: invalid ZELKRA_SIDECAR_SORT_MEMORY_BYTES=64k: invalid digit found in "
      "string");
}

// Per-label statistics: the edge cases on one table.
TEST(PerLabelStats, CountsValuesBoundsAndDeclaredButAbsentProperties) {
  catalog::Schema schema;
  catalog::PropertyDef c;
  c.name = "c";
  // Only L5 declares c, and no row holds it. Label ids follow the position in the name list, so L5
  // is label 5.
  schema.labels["L5"] = catalog::LabelDef{"L5", {c}};
  const auto labels = catalog::LabelDict::from_names({"L0", "L1", "L2", "L3", "L4", "L5"});

  PerLabelStatsBuilder builder;
  // This row counts for labels 3 and 5, so its a is recorded under both. The null b gets no entry
  // of its own, and neither does the vector v of the third row.
  const core::PropertyList first{{"a", Value::i64(1)}, {"b", Value::null()}};
  builder.add_row(std::vector<uint32_t>{3, 5}, first);
  const core::PropertyList second{{"m", Value::i64(2)}};
  builder.add_row(std::vector<uint32_t>{3}, second);
  const core::PropertyList third{{"m", Value::str("x")}, {"v", Value::vec({1.0f})}};
  builder.add_row(std::vector<uint32_t>{3}, third);
  const auto stats = std::move(builder).finish(schema, labels);

  std::vector<std::pair<uint32_t, std::string>> keys;
  for (const auto& s : stats) keys.emplace_back(s.label_id, s.property);
  // Entries come ordered by label id, then property, and the indexes into stats below rely on
  // that. Labels with neither rows nor declared properties, such as L0, are absent.
  EXPECT_EQ(keys, (std::vector<std::pair<uint32_t, std::string>>{
                      {3, "a"}, {3, "m"}, {5, "a"}, {5, "c"}}));
  // (3, a): one value in three nodes.
  EXPECT_EQ(stats[0].null_count, 2u);
  EXPECT_EQ(stats[0].min, StatScalar::of<StatScalar::Type::Int64>(int64_t{1}));
  EXPECT_TRUE(stats[0].ndv_estimate.has_value());
  // (3, m): 2 then "x": the other type replaces the minimum, never the maximum.
  EXPECT_EQ(stats[1].min, StatScalar::of<StatScalar::Type::Utf8>(std::string("x")));
  EXPECT_EQ(stats[1].max, StatScalar::of<StatScalar::Type::Int64>(int64_t{2}));
  // Three nodes have label 3 and two of them hold m, so 3 - 2 = 1 counts as null.
  EXPECT_EQ(stats[1].null_count, 1u);
  // (5, a): the label's one node holds it.
  EXPECT_EQ(stats[2].null_count, 0u);
  // (5, c): declared, held by none.
  EXPECT_EQ(stats[3].null_count, 1u);
  // With no value seen, the estimate and both bounds stay unset; they are not reported as zero.
  EXPECT_FALSE(stats[3].ndv_estimate.has_value());
  EXPECT_FALSE(stats[3].min.has_value());
  EXPECT_FALSE(stats[3].max.has_value());
}

TEST(PerLabelStats, SketchHashesTheCanonicalBytes) {
  // Every NaN hashes as the canonical quiet NaN; -0.0 and 0.0 stay apart.
  const auto f = [](double d) {
    return stat_scalar_hash(StatScalar::of<StatScalar::Type::Float64>(d));
  };
  EXPECT_EQ(f(std::numeric_limits<double>::quiet_NaN()),
            f(-std::numeric_limits<double>::quiet_NaN()));
  // The two zeros compare equal as doubles, so they differ here only because the hash works on
  // their bytes.
  EXPECT_NE(f(0.0), f(-0.0));
  EXPECT_EQ(stat_scalar_hash(StatScalar::of<StatScalar::Type::Bool>(true)),
            core::xxh3_64(std::string_view("\x01", 1)));
}

TEST(SidecarSortMemory, ReadsTheVariable) {
  // An empty text means the variable is unset, and empty bytes mean the read must throw; message
  // is then the expected error without the shared prefix.
  struct Case {
    std::optional<std::string> text;
    std::optional<uint64_t> bytes;
    std::string message;
  };
  const std::string prefix = "precondition failed: ";
  // Both ends of the range are tried: 65536 passes and 65535 is too small, UINT64_MAX passes and
  // one more overflows. A leading plus is accepted, but a plus alone, a space or a minus is not.
  const Case cases[] = {
      {std::nullopt, 8388608, ""},
      {"65536", 65536, ""},
      {"+65536", 65536, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"65535", std::nullopt, "external pair sort memory must be at least 65536 bytes"},
      {"", std::nullopt,
       "invalid ZELKRA_SIDECAR_SORT_MEMORY_BYTES=: cannot parse integer from empty string"},
      {"+", std::nullopt,
       "invalid ZELKRA_SIDECAR_SORT_MEMORY_BYTES=+: invalid digit found in string"},
      {" 65536", std::nullopt,
       "invalid ZELKRA_SIDECAR_SORT_MEMORY_BYTES= 65536: invalid digit found in string"},
      {"-1", std::nullopt,
       "invalid ZELKRA_SIDECAR_SORT_MEMORY_BYTES=-1: invalid digit found in string"},
      {"18446744073709551616", std::nullopt,
       "invalid ZELKRA_SIDECAR_SORT_MEMORY_BYTES=18446744073709551616: number too large to fit "
       "in target type"},
      {"\xff", std::nullopt, "ZELKRA_SIDECAR_SORT_MEMORY_BYTES is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars;
    // Set only when there is a text, which keeps an unset variable (the default of 8388608) apart
    // from an empty one (an error).
    if (c.text) vars["ZELKRA_SIDECAR_SORT_MEMORY_BYTES"] = *c.text;
    const core::EnvLookup env = core::env_from_map(vars);
    if (c.bytes) {
      EXPECT_EQ(sidecar_sort_memory_bytes(env), *c.bytes) << c.text.value_or("unset");
    } else {
      EXPECT_THROW_MESSAGE(sidecar_sort_memory_bytes(env), StorageError, prefix + c.message)
          << c.text.value_or("unset");
    }
  }
}

// With the smallest budget, the 1,025th label record finds 1,024 x 64 = 65536 bytes charged and
// spills the buffer first.
TEST(SidecarSortMemory, LabelRecordsSpillAtTheBudget) {
  ExternalPairSorter sorter =
      sidecar_sorter(core::env_from_map({{"ZELKRA_SIDECAR_SORT_MEMORY_BYTES", "65536"}}));
  // Fills the buffer exactly to the budget, one record per call. Reaching 65536 does not spill;
  // the next record does.
  for (uint64_t i = 0; i < 1024; ++i) {
    const uint32_t label = 7;
    push_label_scratch_records(sorter, test_node_id(i), std::span<const uint32_t>(&label, 1));
  }
  EXPECT_EQ(sorter.level_sizes(), std::vector<size_t>{}) << "nothing spilled yet";
  EXPECT_EQ(sorter.used_bytes(), 65536u);
  const std::vector<uint32_t> two{4, 2};
  // One record is pushed per label. The first spills the 1,024 buffered records as a single run,
  // so these two are all that is left in the buffer.
  push_label_scratch_records(sorter, test_node_id(5000), two);
  EXPECT_EQ(sorter.buffered_records(), 2u);
  ASSERT_EQ(sorter.level_sizes().size(), 1u);
  EXPECT_EQ(sorter.level_sizes()[0], 1u);
  // Merges the spilled run, where every tag is 7, with the buffered 4 and 2, so the record pushed
  // last comes out first. This consumes the sorter, so its counters are checked beforehand.
  SortedPairs pairs = std::move(sorter).finish();
  std::optional<ScratchPairRecord> first = pairs.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->tag, 2u) << "records come back in label order";
}

}  // namespace
}  // namespace zelkra::storage::flush
