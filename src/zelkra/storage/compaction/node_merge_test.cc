// The node merge against a brute-force merge of its inputs, over random histories written by
// the node table writer, and the damaged inputs it refuses.
#include "zelkra/storage/compaction/node_merge.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/builder.h>
#include <arrow/io/memory.h>
#include <arrow/table.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/sst/nodes/node_sst_columns.h"
#include "zelkra/storage/sst/nodes/node_sst_schema.h"
#include "zelkra/storage/testing/node_sst_test_rows.h"
#include "zelkra/storage/testing/node_sst_test_tables.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::compaction {
namespace {

using core::StorageError;
using core::Value;
using DataKind = catalog::DataType::Kind;
namespace nt = sst::nodes::testing;

// One version as the oracle sees it: none for a tombstone.
struct Version {
  uint64_t lsn = 0;
  std::optional<core::NodeWriteRecord> record;
};
using Table = std::vector<std::pair<core::NodeId, Version>>;  // ascending ids

// Builds a declaration with "n" and, on request, "s" after it. Declared properties become typed
// columns in this order, so the flag also decides where the later columns of a table sit.
catalog::LabelDef declared_label(bool with_s) {
  catalog::LabelDef label;
  label.properties.push_back(nt::property("n", DataKind::Int64));
  if (with_s) label.properties.push_back(nt::property("s", DataKind::Utf8));
  return label;
}

// Goes through the node table writer, so the rows must satisfy its checks: ascending, unique ids.
// `row_group_rows` sets how many rows each row group holds, which lets the tests put group
// boundaries in different places without changing the content.
Bytes write_rows(const catalog::LabelDef& label, const Table& table, uint64_t row_group_rows) {
  std::vector<sst::nodes::NodeSstRow> rows;
  for (const auto& [id, v] : table) {
    // A tombstone carries only its id and Lsn; the schema version is passed on for live rows
    // alone.
    rows.push_back(v.record ? nt::live_row(id, v.lsn, v.record->properties, v.record->labels,
                                           v.record->schema_version)
                            : nt::tombstone_row(id, v.lsn));
  }
  return nt::write_table(label, std::move(rows), row_group_rows).bytes;
}

// A table written straight from record batch columns, past the writer's own checks; `edit`
// may change the columns first.
Bytes write_unchecked(const catalog::LabelDef& label, const Table& table,
                      const std::function<void(arrow::ArrayVector&)>& edit = nullptr) {
  // The rows go to the column builder in the order given, repeated ids and empty tables included,
  // which is how the damaged inputs below come about.
  std::vector<sst::nodes::NodeSstRow> rows;
  for (const auto& [id, v] : table) {
    rows.push_back(v.record ? nt::live_row(id, v.lsn, v.record->properties, v.record->labels)
                            : nt::tombstone_row(id, v.lsn));
  }
  const auto schema = sst::nodes::node_sst_schema(label.properties);
  auto batch = sst::nodes::build_node_columns(schema, label.properties, rows);
  arrow::ArrayVector columns = batch->columns();
  // The schema is fixed before the edit, so a replaced array has to keep the type of its field and
  // the number of rows.
  if (edit) edit(columns);
  auto arrow_table = arrow::Table::Make(schema, columns);
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  // Storing the Arrow schema in the file metadata lets a reader restore the exact Arrow types
  // instead of deriving them from the Parquet ones.
  auto arrow_props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
  EXPECT_TRUE(parquet::arrow::WriteTable(*arrow_table, arrow::default_memory_pool(), sink, 1024,
                                         parquet::default_writer_properties(), arrow_props)
                  .ok());
  return sink->Finish().ValueOrDie();
}

// Every row of a node table, read back through a cursor.
Table read_back(const catalog::LabelDef& label, Bytes bytes) {
  // The source gets no real min_key, because this helper has to read a table whatever its first id
  // is.
  NodeMergeCursor cursor = NodeMergeCursor::open(label.properties, NodeMergeSource{bytes, {}});
  Table rows;
  // A merge that dropped every row must come back as an empty Table: current() is then false
  // straight after activate() and the body never runs.
  for (cursor.activate(); cursor.current(); cursor.advance()) {
    MaterializedNodeRow row = cursor.materialize();
    rows.emplace_back(row.node_id, Version{row.lsn, std::move(row.record)});
  }
  return rows;
}

// Winners by id, then the greatest Lsn, then the lowest input; tombstones dropped when
// authoritative.
Table brute_force_merge(const std::vector<Table>& inputs, bool authoritative) {
  // The map serves two purposes: it holds the best version found so far for an id, and its key
  // order gives the ascending ids that a merged table must have.
  std::map<core::NodeId, std::pair<size_t, Version>> best;
  for (size_t i = 0; i < inputs.size(); ++i) {
    for (const auto& [id, v] : inputs[i]) {
      const auto it = best.find(id);
      // The comparison is strict and the inputs are visited from the lowest index up, so on equal
      // Lsns the version already held stays. With Lsn 4 in inputs 0 and 2, input 0 keeps the id;
      // `>=` would hand it to input 2.
      if (it == best.end() || v.lsn > it->second.second.lsn) best[id] = {i, v};
    }
  }
  Table out;
  for (auto& [id, winner] : best) {
    // Tombstones are dropped only after all inputs have competed. Skipping them in the loop above
    // would let a live version at Lsn 2 reappear although a tombstone at Lsn 5 had deleted it.
    if (authoritative && !winner.second.record) continue;
    out.emplace_back(id, winner.second);
  }
  return out;
}

// Turns a table into text, one line per row, so that a failed comparison shows the differing rows.
// Id, Lsn, properties and labels take part; schema_version does not, so comparisons made through
// this text say nothing about it.
std::string describe(const Table& table) {
  std::string out;
  for (const auto& [id, v] : table) {
    out += id.to_string() + "@" + std::to_string(v.lsn);
    if (!v.record) {
      out += " tombstone\n";
      continue;
    }
    for (const auto& [name, value] : v.record->properties) out += " " + name + "=" + value.debug();
    out += " labels";
    for (uint32_t l : v.record->labels) out += " " + std::to_string(l);
    out += "\n";
  }
  return out;
}

// Runs one merge under a fresh output id. The sources are taken by value, so a caller can pass the
// same list again for a second run.
NodeMergeOutput run_merge(std::vector<NodeMergeSource> sources, const catalog::LabelDef& label,
                          bool authoritative) {
  static const catalog::Schema schema;
  static const catalog::LabelDict dict;
  return merge_node_inputs(NodeMergeRequest{std::move(sources), label, schema, dict,
                                            core::Uuid::new_v7(), authoritative});
}

// Draws one input from a fixed range of 150 ids, each present with probability 0.35, so about 52
// rows on average. Since all inputs draw from the same range, many ids occur in several of them
// and the winner rule has work to do. Walking k upwards gives the ascending, unique ids the writer
// needs.
Table random_input(std::mt19937_64& rng, bool declares_s) {
  Table table;
  std::bernoulli_distribution present(0.35), tombstone(0.25), has_s(0.6), has_x(0.3);
  std::uniform_int_distribution<uint64_t> lsn(1, 12);  // narrow: equal Lsns across inputs
  std::uniform_int_distribution<int64_t> number(-5, 5);
  for (uint64_t k = 0; k < 150; ++k) {
    if (!present(rng)) continue;
    Version v{lsn(rng), std::nullopt};
    if (!tombstone(rng)) {
      core::NodeWriteRecord record;
      record.properties["n"] = Value::i64(number(rng));
      if (has_s(rng)) record.properties["s"] = Value::str("s" + std::to_string(number(rng)));
      // No label from declared_label declares "x", so this value travels in the overflow JSON in
      // every input.
      if (has_x(rng)) record.properties["x"] = Value::boolean(number(rng) > 0);
      // The label depends on the id alone, so versions of one id agree on it whichever input they
      // come from.
      record.labels = {static_cast<uint32_t>(k % 3)};
      record.schema_version = declares_s ? 2 : 1;
      v.record = std::move(record);
    }
    table.emplace_back(nt::id_of(k), std::move(v));
  }
  // The merge refuses an input without rows, and callers take front() as the min_key, so an empty
  // draw gets a single tombstone instead.
  if (table.empty()) table.emplace_back(nt::id_of(7), Version{3, std::nullopt});
  return table;
}

TEST(NodeMerge, EqualsBruteForceMergeOfRandomHistories) {
  const catalog::LabelDef label = declared_label(true);
  for (uint64_t seed = 0; seed < 40; ++seed) {
    // Seeding from the loop counter makes a failure repeatable from the seed printed in the
    // message.
    std::mt19937_64 rng(seed);
    // Gives 1 to 6 inputs: seed 0 merges a single table, seed 5 merges six, and seed 6 starts
    // again at one.
    const size_t count = 1 + seed % 6;
    std::vector<Table> inputs;
    std::vector<NodeMergeSource> sources;
    for (size_t i = 0; i < count; ++i) {
      // Some inputs were written before "s" was declared: they carry it in the overflow JSON
      // and have no column for it, which the merge must read as the reads do.
      const bool declares_s = (seed + i) % 3 != 0;
      inputs.push_back(random_input(rng, declares_s));
      // Row groups hold 1 to 40 rows, and the size changes with both seed and input. For seed 0,
      // input 0 gets groups of 1 row and input 1 groups of 2, so the inputs cross group boundaries
      // at different ids.
      sources.push_back(NodeMergeSource{
          write_rows(declared_label(declares_s), inputs.back(), 1 + (seed * 7 + i) % 40),
          inputs.back().front().first});
    }
    for (const bool authoritative : {false, true}) {
      NodeMergeOutput out = run_merge(sources, label, authoritative);
      const Table expected = brute_force_merge(inputs, authoritative);
      const Table got = read_back(label, out.table.bytes);
      EXPECT_EQ(describe(got), describe(expected)) << "seed " << seed << " auth " << authoritative;
      // The locator and the pages must cover exactly the rows of the table, kept tombstones
      // included, so all three counts equal the oracle's.
      EXPECT_EQ(out.table.row_count, expected.size());
      EXPECT_EQ(out.locator.entry_count, expected.size());
      EXPECT_EQ(out.pages.node_count, expected.size());
      // Each input has at least one row, so a finished merge has activated all of them in either
      // mode.
      EXPECT_EQ(out.inputs_activated, count);
    }
  }
}

TEST(NodeMerge, WinnerRuleCases) {
  const catalog::LabelDef label = declared_label(true);
  // The value of "n" marks which version survived, as the Lsn alone could not tell the two apart
  // when they tie.
  const auto live = [](uint64_t lsn, int64_t n) {
    core::NodeWriteRecord r;
    r.properties["n"] = Value::i64(n);
    return Version{lsn, r};
  };
  const core::NodeId k = nt::id_of(5);
  struct Case {
    const char* name;
    // The position in this vector is the precedence used for equal Lsns, so reordering the tables
    // changes what a case tests.
    std::vector<Table> inputs;
    bool authoritative;
    Table expected;
  };
  // In the equal-Lsn case an input with another id sits between the two rivals, so the tie is
  // settled between inputs that are not neighbours. Its id is the smaller one and therefore comes
  // first in the expected output.
  const Case cases[] = {
      {"greater lsn wins from the later input",
       {{{k, live(7, 1)}}, {{k, live(9, 2)}}},
       false,
       {{k, live(9, 2)}}},
      {"greater lsn wins from the earlier input",
       {{{k, live(9, 2)}}, {{k, live(7, 1)}}},
       false,
       {{k, live(9, 2)}}},
      {"equal lsn: the earlier input wins",
       {{{k, live(4, 1)}}, {{nt::id_of(1), live(1, 0)}}, {{k, live(4, 3)}}},
       false,
       {{nt::id_of(1), live(1, 0)}, {k, live(4, 1)}}},
      {"tombstone winner kept when not authoritative",
       {{{k, live(2, 1)}}, {{k, {5, {}}}}},
       false,
       {{k, {5, {}}}}},
      {"tombstone winner and older versions dropped when authoritative",
       {{{k, live(2, 1)}}, {{k, {5, {}}}}},
       true,
       {}},
      {"older tombstone loses to a newer live version",
       {{{k, {2, {}}}}, {{k, live(5, 4)}}},
       true,
       {{k, live(5, 4)}}},
  };
  for (const Case& c : cases) {
    std::vector<NodeMergeSource> sources;
    for (const Table& t : c.inputs) sources.push_back({write_rows(label, t, 64), t.front().first});
    NodeMergeOutput out = run_merge(std::move(sources), label, c.authoritative);
    EXPECT_EQ(describe(read_back(label, out.table.bytes)), describe(c.expected)) << c.name;
    // When the only id ends in a dropped tombstone, the merge still has to succeed and deliver
    // pages that hold zero nodes.
    EXPECT_EQ(out.pages.node_count, c.expected.size()) << c.name;
  }
}

// The typed column says n is 1 while the overflow JSON of the same row says 2; the merged row must
// carry 2. The undeclared "z" shows that the rest of the overflow survives as well.
TEST(NodeMerge, OverflowValueOverridesTypedColumn) {
  const catalog::LabelDef label = declared_label(false);
  core::NodeWriteRecord record;
  record.properties["n"] = Value::i64(1);
  const Table table{{nt::id_of(1), Version{3, record}}};
  // The label is declared without "s", which puts the overflow at index 5; a second declared
  // property would move it to 6.
  const Bytes bytes = write_unchecked(label, table, [](arrow::ArrayVector& columns) {
    arrow::StringBuilder overflow;
    EXPECT_TRUE(overflow.Append(R"({"n":2,"z":"q"})").ok());
    columns[5] = overflow.Finish().ValueOrDie();  // node_id, tombstone, lsn, __labels, prop_n
  });
  NodeMergeOutput out = run_merge({{bytes, nt::id_of(1)}}, label, false);
  const Table got = read_back(label, out.table.bytes);
  // Stops the test here if the row is lost, since the lines below index got[0].
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second.record->properties.at("n").debug(), Value::i64(2).debug());
  EXPECT_EQ(got[0].second.record->properties.at("z").debug(), Value::str("q").debug());
}

TEST(NodeMerge, RefusesDamagedInputs) {
  const catalog::LabelDef label = declared_label(true);
  core::NodeWriteRecord record;
  record.properties["n"] = Value::i64(1);
  const Version live{4, record};
  const Table good{{nt::id_of(1), live}, {nt::id_of(2), live}};
  // The first id matches the min_key given for this input, so that check passes and the refusal
  // comes from the second row with id 3.
  const Table repeated{{nt::id_of(1), Version{2, record}},
                       {nt::id_of(3), Version{9, record}},
                       {nt::id_of(3), Version{8, record}}};
  // A third property adds one typed column to the file. The merge expects 8 columns for the two
  // declared properties and finds 9.
  catalog::LabelDef wider = label;
  wider.properties.push_back(nt::property("gone", DataKind::Bool));
  struct Case {
    const char* name;
    // A function rather than a list, so a case's files are written only when it runs. The lambdas
    // capture the tables and labels above by reference, and those live until the test ends.
    std::function<std::vector<NodeMergeSource>()> sources;
    std::string message;
  };
  const Case cases[] = {
      {"repeated id within one input",
       [&] {
         return std::vector<NodeMergeSource>{
             {write_rows(label, good, 64), nt::id_of(1)},
             {write_unchecked(label, repeated), nt::id_of(1), "sst/level0/bad-nodes.parquet"}};
       },
       "corrupted artefact at sst/level0/bad-nodes.parquet: node SST ids are not strictly "
       "ascending: " +
           nt::id_of(3).to_string() + " follows " + nt::id_of(3).to_string()},
      {"first key is not the manifest min_key",
       [&] {
         // The rows start at id 1 but the source claims 0. No path is given, so the message names
         // the input as <compaction-input>.
         return std::vector<NodeMergeSource>{{write_rows(label, good, 64), nt::id_of(0)}};
       },
       "corrupted artefact at <compaction-input>: node SST first key disagrees with manifest "
       "min_key"},
      {"input without rows",
       [&] {
         // The first input is valid, so the refusal can only concern the second one, which has
         // columns but no rows.
         return std::vector<NodeMergeSource>{{write_rows(label, good, 64), nt::id_of(1)},
                                             {write_unchecked(label, {}), nt::id_of(2)}};
       },
       "invariant violation: manifest references an empty node compaction input"},
      {"a column the declaration lacks",
       [&] {
         return std::vector<NodeMergeSource>{{write_rows(wider, good, 64), nt::id_of(1)}};
       },
       "corrupted artefact at <compaction-input>: node SST has 9 columns, expected 8"},
  };
  for (const Case& c : cases) {
    EXPECT_THROW_MESSAGE(run_merge(c.sources(), label, true), StorageError, c.message) << c.name;
  }
}

TEST(NodeMerge, ChunkRowsSetting) {
  const catalog::LabelDef label = declared_label(true);
  Table table;
  core::NodeWriteRecord record;
  record.properties["n"] = Value::i64(1);
  // Forty rows in groups of 16 make groups of 16, 16 and 8, so the table spans several groups and
  // ends in a partial one.
  for (uint64_t k = 0; k < 40; ++k) table.emplace_back(nt::id_of(k), Version{k + 1, record});
  const catalog::Schema schema;
  const catalog::LabelDict dict;
  // Whatever the setting holds, the merge must neither throw nor change a row. The values include
  // the smallest positive size, signs, zero, a leading space, and 2^64, which is one more than
  // uint64_t can hold.
  for (const char* chunk : {"1", "+32", "0", " 32", "-32", "", "18446744073709551616"}) {
    // The setting reaches the merge through the request's own lookup, so the process environment
    // stays untouched and other tests are unaffected.
    NodeMergeRequest request{{{write_rows(label, table, 16), nt::id_of(0)}},
                             label,
                             schema,
                             dict,
                             core::Uuid::new_v7(),
                             false,
                             core::env_from_map({{"ZELKRA_COMPACTION_MERGE_CHUNK_ROWS", chunk}})};
    NodeMergeOutput out = merge_node_inputs(std::move(request));
    EXPECT_EQ(describe(read_back(label, out.table.bytes)), describe(table)) << chunk;
  }
}

// The access bundle rebuilt from a table equals the one a merge of that table alone wrote
// beside it: the same rows, tombstones included, in the same order.
TEST(NodeMerge, RebuiltAccessBundleEqualsTheMergedOne) {
  const catalog::LabelDef label = declared_label(true);
  for (uint64_t seed = 0; seed < 4; ++seed) {
    std::mt19937_64 rng(seed);
    const Table table = random_input(rng, true);
    const Bytes bytes = write_rows(label, table, 16);
    // Merge and rebuild get the same id, so a difference between the bundles cannot stem from the
    // id they were given.
    const core::Uuid id = core::Uuid::new_v7();
    static const catalog::Schema schema;
    static const catalog::LabelDict dict;
    NodeMergeOutput merged = merge_node_inputs(
        NodeMergeRequest{{{bytes, table.front().first}}, label, schema, dict, id, false});
    // Reads the merge's input, not its output. The two hold the same rows in the same order
    // because a lone input has no rivals and a merge that is not authoritative keeps tombstones.
    NodeAccessBundle rebuilt = rebuild_node_access_bundle(bytes, label.properties, id);
    EXPECT_EQ(rebuilt.pages.node_count, table.size());
    EXPECT_EQ(rebuilt.locator.entry_count, table.size());
    EXPECT_EQ(rebuilt.pages.read_object(), merged.pages.read_object()) << seed;
    EXPECT_EQ(rebuilt.locator.read_object(), merged.locator.read_object()) << seed;
    EXPECT_EQ(rebuilt.locator.total_length, merged.locator.total_length) << seed;
  }
  // Unlike the merge, which refuses an input without rows, the rebuild accepts such a table and
  // returns a bundle with zero entries.
  NodeAccessBundle empty = rebuild_node_access_bundle(write_unchecked(label, {}), label.properties,
                                                      core::Uuid::new_v7());
  EXPECT_EQ(empty.pages.node_count, 0u);
  EXPECT_EQ(empty.locator.entry_count, 0u);
}

}  // namespace
}  // namespace zelkra::storage::compaction
