/*
 * Runs whole edge flush builds on rows held in memory and reads the returned bodies back, so no
 * object store takes part. Small hand-written cases pin names, descriptors, columns and errors.
 * Large cases take seeded random rows and hold the build against two references made here: one
 * works out the edges and cells a reader should decode, the other writes the same table row by row
 * and is compared byte for byte. Rows must be given in (source, target) order, because the forward
 * table and both references take them as they come.
 */
#include "zelkra/storage/flush/edge_flush_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/tagged_json.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/sst/edges/edge_sst_reader.h"
#include "zelkra/storage/sst/nodes/sketch/bloom_filter.h"
#include "zelkra/storage/testing/flush_output_bytes.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_node_ids.h"

namespace zelkra::storage::flush {
namespace {

using core::NodeId;
using core::StorageError;
using core::Value;
using sst::edges::EdgeSstEdge;
using sst::edges::EdgeSstReader;

// Side objects are checked by their full path, "ns/sst/level0/...", while the descriptor's path
// leaves the namespace out: "sst/level0/...".
const NamespacePaths kPaths{"", "ns"};

// A row is live because its payload is not null. An edge without properties still gets a record
// here, so it is not mistaken for a tombstone, which the tests write as a row with a null payload.
FlushEdgeRow live_edge(NodeId src, NodeId dst, uint64_t lsn, core::PropertyMap properties = {}) {
  auto payload = SharedBytes::copy_of(
      core::EdgeWriteRecord::to_json(core::EdgeWriteRecord{std::move(properties), 0}));
  return FlushEdgeRow{std::move(payload), src, dst, lsn};
}

EdgeSstReader open_table(FlushBuildOutput& out) {
  return EdgeSstReader::open(output_body_bytes(out.table.body));
}

// The last path part only, so that names can be compared without the namespace and level
// directories.
std::string object_name(const FlushBuildOutput& out) {
  return std::string(out.table.path.parts().back());
}

TEST(EdgeFlushBuild, ForwardAndInverseTablesOfTheSpecExample) {
  // a < b < c < d: edges a->b, a->c, d->b.
  const NodeId a = test_node_id(1), b = test_node_id(2), c = test_node_id(3), d = test_node_id(4);
  std::map<std::string, std::vector<FlushEdgeRow>> edges;
  // The rows are sorted by source, then target, as the forward table needs them; by target they
  // are out of order, so the inverse table has to reorder them.
  edges["T"] = {live_edge(a, b, 1), live_edge(a, c, 2), live_edge(d, b, 3)};
  std::vector<FlushBuildOutput> outputs = build_edge_tables(kPaths, edges, catalog::Schema{});
  ASSERT_EQ(outputs.size(), 2u);

  FlushBuildOutput& fwd = outputs[0];
  EXPECT_EQ(fwd.descriptor.kind, catalog::SstKind::EdgesFwd);
  EXPECT_EQ(fwd.descriptor.scope, "T");
  // Counts distinct keys, not rows: three edges leave from two sources, a and d.
  EXPECT_EQ(std::get<catalog::EdgeTableStats>(fwd.descriptor.kind_specific.variant).key_count, 2u);
  EXPECT_EQ(fwd.descriptor.row_count, 3u);
  EXPECT_EQ(fwd.descriptor.min_lsn, 1u);
  EXPECT_EQ(fwd.descriptor.max_lsn, 3u);
  // The key range covers the key side of the table, here the sources, so it runs from a to d.
  EXPECT_EQ(fwd.descriptor.min_key, a.bytes);
  EXPECT_EQ(fwd.descriptor.max_key, d.bytes);
  const std::string fwd_id = sst_id_hex(fwd.descriptor.id);
  EXPECT_EQ(object_name(fwd), fwd_id + "-edges-fwd-T.ep.csr");
  EXPECT_EQ(fwd.descriptor.path, "sst/level0/" + fwd_id + "-edges-fwd-T.ep.csr");
  ASSERT_EQ(fwd.side_objects.size(), 1u);
  EXPECT_EQ(fwd.side_objects[0].path.text(), "ns/sst/level0/" + fwd_id + "-edges-fwd-T.epidx");
  EXPECT_FALSE(fwd.bloom) << "tables below 256 KiB keep no bloom filter";
  EXPECT_EQ(open_table(fwd).decode_edges(),
            (std::vector<EdgeSstEdge>{{a, b, 1, false}, {a, c, 2, false}, {d, b, 3, false}}));

  FlushBuildOutput& inv = outputs[1];
  EXPECT_EQ(inv.descriptor.kind, catalog::SstKind::EdgesInv);
  // The same three edges have two distinct targets, b and c.
  EXPECT_EQ(std::get<catalog::EdgeTableStats>(inv.descriptor.kind_specific.variant).key_count, 2u);
  EXPECT_EQ(object_name(inv), sst_id_hex(inv.descriptor.id) + "-edges-inv-T.csr");
  EXPECT_TRUE(inv.side_objects.empty());
  // Ordered by target, then source, with key and partner swapped. The edge with lsn 3 moves before
  // the one with lsn 2, since its target b sorts below c.
  EXPECT_EQ(open_table(inv).decode_edges(),
            (std::vector<EdgeSstEdge>{{b, a, 1, false}, {b, d, 3, false}, {c, a, 2, false}}));
}

TEST(EdgeFlushBuild, DeclaredPropertiesGetColumnsTheRestOverflow) {
  const NodeId a = test_node_id(1), b = test_node_id(2);
  catalog::Schema schema;
  catalog::EdgeTypeDef def{"KNOWS", "Person", "Person", {}};
  // Only "since" is declared, so "w" below has no column of its own and must turn up in the
  // overflow object.
  def.properties.push_back(catalog::PropertyDef{"since", {catalog::DataType::Kind::Int64}});
  schema.edge_types.emplace("KNOWS", def);
  std::map<std::string, std::vector<FlushEdgeRow>> edges;
  edges["KNOWS"] = {live_edge(a, a, 1, {{"since", Value::i64(2001)}}),
                    live_edge(a, b, 2, {{"since", Value::i64(2002)}, {"w", Value::i64(5)}}),
                    FlushEdgeRow{nullptr, b, a, 3}};
  // This type is in the rows but not in the schema. Its "since" has the same name as the declared
  // property of the other type, which must not give it a column here.
  edges["UNDECLARED"] = {live_edge(a, b, 4, {{"since", Value::i64(1)}}), live_edge(b, a, 5)};
  std::vector<FlushBuildOutput> outputs = build_edge_tables(kPaths, edges, schema);
  // Two types with two tables each. The map orders "KNOWS" before "UNDECLARED", so indexes 0 and 1
  // belong to the first and 2 and 3 to the second, forward first.
  ASSERT_EQ(outputs.size(), 4u);
  EXPECT_EQ(outputs[0].descriptor.scope, "KNOWS");
  EXPECT_EQ(outputs[1].descriptor.kind, catalog::SstKind::EdgesInv);
  EXPECT_EQ(outputs[2].descriptor.scope, "UNDECLARED");

  const EdgeSstReader knows = open_table(outputs[0]);
  // The labels are checked through their digest, against a header made from the expected names.
  EXPECT_EQ(knows.header().source_label_digest,
            sst::edges::EdgeSstHeader::make("KNOWS", "Person", "Person", 0).source_label_digest);
  using Cells = std::vector<std::optional<std::string>>;
  // Cells hold JSON text and line up with the edges by index. The tombstone in the third row has a
  // cell too, an empty one; without it later cells would shift to the wrong edge.
  EXPECT_EQ(knows.property_column("since"), (Cells{"2001", "2002", std::nullopt}));
  // The first row has nothing beyond its declared property, so its cell is absent rather than
  // "{}".
  EXPECT_EQ(knows.property_column("__overflow_json"),
            (Cells{std::nullopt, R"({"w":5})", std::nullopt}));
  EXPECT_EQ(knows.decode_edges()[2], (EdgeSstEdge{b, a, 3, true}));

  const EdgeSstReader undeclared = open_table(outputs[2]);
  EXPECT_EQ(undeclared.header().source_label_digest,
            sst::edges::EdgeSstHeader::make("UNDECLARED", "_", "_", 0).source_label_digest);
  // With no declared columns "since" stays in the overflow object. The second edge is live but has
  // no properties, and reads as an absent cell just like a tombstone's.
  EXPECT_EQ(undeclared.property_column("__overflow_json"), (Cells{R"({"since":1})", std::nullopt}));
}

TEST(EdgeFlushBuild, PayloadThatIsNoEdgeRecordFailsTheBuild) {
  std::map<std::string, std::vector<FlushEdgeRow>> edges;
  edges["T"] = {
      FlushEdgeRow{SharedBytes::copy_of("{not json"), test_node_id(1), test_node_id(2), 1}};
  try {
    build_edge_tables(kPaths, edges, catalog::Schema{});
    // Ends the test when the build returns normally; otherwise a build that accepts the payload
    // would pass unnoticed.
    FAIL() << "nothing thrown";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.kind(), StorageError::Kind::Json) << e.what();
  }
}

TEST(EdgeFlushBuild, TableWhoseSideCarMissesRowsShipsWithoutIt) {
  const NodeId a = test_node_id(1), b = test_node_id(2), c = test_node_id(3);
  std::map<std::string, std::vector<FlushEdgeRow>> edges;
  edges["T"] = {live_edge(a, b, 1),
                live_edge(a, c, 2, {{"big", Value::str(std::string(400, 'x'))}})};
  // The 400-byte string alone is over this limit of 300 bytes, while the edge without properties
  // fits, so exactly one of the two entries is skipped.
  const auto env = core::env_from_map({{"ZELKRA_EDGE_POINT_MAX_ENTRY_BYTES", "300"}});
  std::vector<FlushBuildOutput> outputs = build_edge_tables(kPaths, edges, catalog::Schema{}, env);
  FlushBuildOutput& fwd = outputs.at(0);
  EXPECT_EQ(fwd.edge_point_skipped, 1u);
  ASSERT_TRUE(fwd.edge_point_note);
  // One skipped entry drops the whole side-car, and the table's name changes to ".csr" with it. A
  // side-car with gaps would make a present edge look missing.
  EXPECT_TRUE(fwd.side_objects.empty());
  EXPECT_EQ(object_name(fwd), sst_id_hex(fwd.descriptor.id) + "-edges-fwd-T.csr");
  EXPECT_EQ(open_table(fwd).decode_edges().size(), 2u) << "the table keeps every edge";
}

// Random edges of one type in (source, target) order: a source hub of 5,000 partners (more
// than the writer's 4,096-partner bucket keeps in memory), a target hub, tombstones, and
// property maps mixing the declared columns with overflow names.
std::vector<FlushEdgeRow> random_edge_rows(std::mt19937_64& rng) {
  const auto random_id = [&] {
    NodeId id;
    for (auto& b : id.bytes) b = static_cast<uint8_t>(rng());
    return id;
  };
  std::vector<NodeId> nodes(3000);
  for (NodeId& id : nodes) id = random_id();
  std::vector<std::pair<NodeId, NodeId>> pairs;
  // The hub's partners are fresh ids, not drawn from the node pool, so it keeps about 5,000
  // different targets after duplicates are removed.
  for (int i = 0; i < 5000; ++i) pairs.emplace_back(nodes[0], random_id());
  for (int i = 0; i < 15000; ++i) {
    const NodeId& src = nodes[rng() % nodes.size()];
    // Every seventh pair points at the second node: i = 0, 7, ..., 14994, which is 2,143 pairs
    // before duplicates go.
    pairs.emplace_back(src, i % 7 == 0 ? nodes[1] : nodes[rng() % nodes.size()]);
  }
  // Sorting gives the row order the build expects and also puts equal pairs side by side, which
  // std::unique needs to find them. Afterwards each (source, target) pair occurs once.
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  std::vector<FlushEdgeRow> rows;
  for (const auto& [src, dst] : pairs) {
    // Sequence numbers from 1 to 100,000 in no order and possibly repeated, so nothing can lean on
    // them rising with the rows.
    const uint64_t lsn = 1 + rng() % 100000;
    if (rng() % 20 == 0) {
      rows.push_back(FlushEdgeRow{nullptr, src, dst, lsn});
      continue;
    }
    // Each property is drawn on its own, so a live row may end up with none, only the declared
    // one, only overflow ones or a mix.
    core::PropertyMap props;
    if (rng() % 3 != 0) props.emplace("since", Value::i64(static_cast<int64_t>(rng() % 3000)));
    if (rng() % 2 == 0) props.emplace("note", Value::str(std::string(rng() % 40, 'n')));
    // Dividing by 8 is exact in a double, for example 999 / 8 = 124.875.
    if (rng() % 4 == 0) props.emplace("a", Value::f64(static_cast<double>(rng() % 1000) / 8));
    if (rng() % 5 == 0) props.emplace("weight", Value::boolean(rng() % 2 == 0));
    rows.push_back(live_edge(src, dst, lsn, std::move(props)));
  }
  return rows;
}

// What a table must hold of `rows`, keyed by source (forward) or target (inverse): edges,
// declared columns and the overflow one, in key, partner order.
struct TableOracle {
  std::vector<EdgeSstEdge> edges;
  // One cell per edge under each column name, at the same index as in the edge list.
  std::map<std::string, std::vector<std::optional<std::string>>> columns;
};

TableOracle table_oracle(const std::vector<FlushEdgeRow>& rows, bool inverse) {
  // Sorts pointers instead of copying rows; they stay valid because the caller's vector is not
  // changed meanwhile.
  std::vector<const FlushEdgeRow*> order;
  for (const FlushEdgeRow& row : rows) order.push_back(&row);
  if (inverse) {
    std::sort(order.begin(), order.end(), [](const FlushEdgeRow* a, const FlushEdgeRow* b) {
      // No two rows share both target and source, so the order is fully determined even though
      // std::sort is not stable.
      return std::tie(a->dst, a->src) < std::tie(b->dst, b->src);
    });
  }
  TableOracle oracle;
  for (const FlushEdgeRow* row : order) {
    // For an edge a->b the forward entry is {a, b} and the inverse one {b, a}; a null payload
    // becomes the tombstone flag.
    oracle.edges.push_back(EdgeSstEdge{inverse ? row->dst : row->src, inverse ? row->src : row->dst,
                                       row->lsn, !row->payload});
    core::PropertyMap props;
    if (row->payload) props = core::EdgeWriteRecord::from_json(*row->payload).properties;
    std::optional<std::string> since;
    if (auto it = props.find("since"); it != props.end()) {
      since.emplace();
      it->second.serialize_json(*since);
      // Taken out of the map so that what remains is exactly the overflow object; left in, "since"
      // would be expected twice.
      props.erase(it);
    }
    std::optional<std::string> overflow;
    if (!props.empty()) {
      overflow.emplace();
      core::json::serialize_property_map(props, *overflow);
    }
    // Pushed for every row, tombstones included, to keep both columns as long as the edge list.
    oracle.columns["since"].push_back(since);
    oracle.columns["__overflow_json"].push_back(overflow);
  }
  return oracle;
}

TEST(EdgeFlushBuild, TablesEqualTheOracleWhetherTheInverseSortTakesOnePassOrSeveral) {
  // A fixed seed, so that a failure can be repeated with the same rows.
  std::mt19937_64 rng(70);
  catalog::Schema schema;
  catalog::EdgeTypeDef def{"KNOWS", "Person", "Person", {}};
  def.properties.push_back(catalog::PropertyDef{"since", {catalog::DataType::Kind::Int64}});
  schema.edge_types.emplace("KNOWS", def);
  std::map<std::string, std::vector<FlushEdgeRow>> edges;
  edges["KNOWS"] = random_edge_rows(rng);
  const std::vector<FlushEdgeRow>& rows = edges["KNOWS"];

  std::optional<std::string> first_sidecar;
  // The default of 128 MiB orders all rows at once. 64 KiB for close to 20,000 rows is about three
  // bytes a row, which forces the inverse order to be made in several groups.
  for (const uint64_t budget : {kEdgeFlushSortBudgetBytes, uint64_t{64} << 10}) {
    SCOPED_TRACE(budget);
    std::vector<FlushBuildOutput> outputs =
        build_edge_tables(kPaths, edges, schema, core::process_env(), budget);
    ASSERT_EQ(outputs.size(), 2u);
    for (int inverse = 0; inverse < 2; ++inverse) {
      SCOPED_TRACE(inverse ? "inverse" : "forward");
      FlushBuildOutput& out = outputs[static_cast<size_t>(inverse)];
      const TableOracle oracle = table_oracle(rows, inverse == 1);
      const EdgeSstReader table = open_table(out);
      EXPECT_EQ(table.decode_edges(), oracle.edges);
      for (const auto& [name, cells] : oracle.columns) {
        EXPECT_EQ(table.property_column(name), cells) << name;
      }
      // The bloom filter is sized and filled by the table's distinct keys.
      std::vector<NodeId> keys;
      for (const EdgeSstEdge& e : oracle.edges) {
        // The edges are sorted by key, so equal keys are neighbours and comparing with the last
        // one kept is enough to drop repeats.
        if (keys.empty() || keys.back() != e.key) keys.push_back(e.key);
      }
      sst::nodes::BloomFilter bloom(keys.size(), sst::nodes::kBloomBitsPerKey);
      for (const NodeId& key : keys) bloom.insert(key);
      // Unlike the three-edge table, this one is big enough to keep a filter, in both directions.
      ASSERT_TRUE(out.bloom);
      EXPECT_EQ(out.bloom->bytes, bloom.encode());
      EXPECT_EQ(std::get<catalog::EdgeTableStats>(out.descriptor.kind_specific.variant).key_count,
                keys.size());
    }
    ASSERT_EQ(outputs[0].side_objects.size(), 1u);
    const std::string sidecar = output_body_bytes(outputs[0].side_objects[0].body);
    if (first_sidecar) {
      // The sort budget concerns the inverse table only, so the forward side-car must come out
      // with the same bytes in both rounds. The first round has nothing to compare with and just
      // leaves its bytes.
      EXPECT_EQ(sidecar, *first_sidecar) << "the edge-point side-car";
    }
    first_sidecar = sidecar;
  }
}

// A table made the plain way: every row's payload parsed where it is pushed, its declared cells
// and overflow object encoded from the parsed map, and the edge-point payload left for the
// writer to make from those columns. `like` gives the id, the direction and the writer's
// settings to use.
FlushBuildOutput plain_table(const FlushBuildOutput& like, const std::vector<FlushEdgeRow>& rows,
                             const std::string& edge_type,
                             const std::vector<std::string>& declared) {
  const bool inverse = like.descriptor.kind == catalog::SstKind::EdgesInv;
  sst::edges::EdgeSstWriterOptions options;
  options.edge_type = edge_type;
  // Without declared names the labels stay at the writer's defaults. Those have to agree with what
  // the build writes for a type unknown to the schema, as the bytes are compared.
  if (!declared.empty()) options.src_label = options.dst_label = "Person";
  options.property_names = declared;
  options.expected_keys = 0;
  options.inverse = inverse;
  options.bloom_bits_per_key = sst::nodes::kBloomBitsPerKey;
  // The id is part of the object names, so reusing the build's id is what lets names and paths
  // match.
  options.uuid = like.descriptor.id;
  std::unique_ptr<sst::edges::EdgePointSink> sink;
  // Only forward tables carry the edge-point side-car, and describe_edge_table accepts only a sink
  // made by this function.
  if (!inverse) sink = spooled_edge_point_sink(core::process_env());
  sst::edges::EdgeSstWriter writer(std::move(options), std::move(sink), core::process_env());
  std::vector<const FlushEdgeRow*> order;
  for (const FlushEdgeRow& row : rows) order.push_back(&row);
  if (inverse) {
    std::sort(order.begin(), order.end(), [](const FlushEdgeRow* a, const FlushEdgeRow* b) {
      return std::tie(a->dst, a->src) < std::tie(b->dst, b->src);
    });
  }
  for (const FlushEdgeRow* row : order) {
    sst::edges::EdgeSstRecord item;
    item.key = inverse ? row->dst : row->src;
    item.partner = inverse ? row->src : row->dst;
    item.lsn = row->lsn;
    item.tombstone = !row->payload;
    // One slot per declared property, in declared order. Slots stay empty for a missing property
    // and for tombstones.
    item.properties.resize(declared.size());
    if (row->payload) {
      core::PropertyMap props = core::EdgeWriteRecord::from_json(*row->payload).properties;
      for (size_t p = 0; p < declared.size(); ++p) {
        if (auto it = props.find(declared[p]); it != props.end()) {
          it->second.serialize_json(item.properties[p].emplace());
          // Removed once its column has it, so that the overflow object below holds only
          // undeclared properties.
          props.erase(it);
        }
      }
      if (!props.empty()) core::json::serialize_property_map(props, item.overflow_json.emplace());
    }
    writer.push_edge(item);
  }
  return describe_edge_table(kPaths, kFlushLevel, edge_type, std::move(writer).finish());
}

// The rows with their live payloads drawn from `distinct` blocks, as an import that pools its
// short records stages them: many rows share each block (more blocks than the parse keeps in
// its table of seen blocks, so that they also evict each other).
std::vector<FlushEdgeRow> sharing_payloads(std::vector<FlushEdgeRow> rows, size_t distinct,
                                           std::mt19937_64& rng) {
  std::vector<SharedBytes> blocks;
  for (const FlushEdgeRow& row : rows) {
    // The first live payloads become the pool, up to `distinct` of them.
    if (row.payload && blocks.size() < distinct) blocks.push_back(row.payload);
  }
  for (FlushEdgeRow& row : rows) {
    // Tombstones keep their null payload. A live row here means the pool has at least one block,
    // as long as `distinct` is above zero, so the modulo does not divide by zero.
    if (row.payload) row.payload = blocks[rng() % blocks.size()];
  }
  return rows;
}

// Each payload is parsed once for both tables, and a payload block shared by many rows once a
// slice: the objects must keep the bytes of the plain road, for a type with a declared column
// and for one without, in one sort pass or several, rows sharing blocks or not, with the
// reuse of shared blocks on or off (ZELKRA_FLUSH_SHARED_PAYLOADS=0).
TEST(EdgeFlushBuild, TablesKeepTheBytesOfThePlainRoad) {
  std::mt19937_64 rng(71);
  catalog::Schema schema;
  catalog::EdgeTypeDef def{"KNOWS", "Person", "Person", {}};
  def.properties.push_back(catalog::PropertyDef{"since", {catalog::DataType::Kind::Int64}});
  schema.edge_types.emplace("KNOWS", def);
  std::map<std::string, std::vector<FlushEdgeRow>> own_blocks;
  own_blocks["KNOWS"] = random_edge_rows(rng);
  own_blocks["UNDECLARED"] = random_edge_rows(rng);
  std::map<std::string, std::vector<FlushEdgeRow>> shared_blocks;
  shared_blocks["KNOWS"] = sharing_payloads(random_edge_rows(rng), 7, rng);
  shared_blocks["UNDECLARED"] = sharing_payloads(random_edge_rows(rng), 200, rng);
  // Counted over both types together, because the parse counter below covers the whole build.
  size_t live = 0;
  for (const auto& [type, rows] : shared_blocks) {
    for (const FlushEdgeRow& row : rows) live += row.payload ? 1 : 0;
  }
  // Indexed by output number divided by two: tables 0 and 1 are "KNOWS" with "since", 2 and 3 are
  // "UNDECLARED" with no declared columns.
  const std::vector<std::string> declared[] = {{"since"}, {}};
  struct Case {
    const char* name;
    // A reference, not a copy: the loop below tells the shared-block cases apart by the address of
    // this map.
    const std::map<std::string, std::vector<FlushEdgeRow>>& edges;
    std::map<std::string, std::string> env;
    uint64_t budget;
  };
  const Case cases[] = {
      {"own blocks", own_blocks, {}, kEdgeFlushSortBudgetBytes},
      {"own blocks, several sort passes", own_blocks, {}, uint64_t{64} << 10},
      {"shared blocks", shared_blocks, {}, kEdgeFlushSortBudgetBytes},
      {"shared blocks, several sort passes", shared_blocks, {}, uint64_t{64} << 10},
      {"shared blocks, reuse off",
       shared_blocks,
       {{"ZELKRA_FLUSH_SHARED_PAYLOADS", "0"}},
       kEdgeFlushSortBudgetBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::map<std::string, std::vector<FlushEdgeRow>>& edges = c.edges;
    // The counter runs on for the whole process, so only the difference across the build says
    // anything.
    const uint64_t parsed_before = edge_payloads_parsed();
    std::vector<FlushBuildOutput> outputs =
        build_edge_tables(kPaths, edges, schema, core::env_from_map(c.env), c.budget);
    if (&edges == &shared_blocks) {
      // The shared blocks are parsed about once a slice each, unless the reuse is off.
      const uint64_t parsed = edge_payloads_parsed() - parsed_before;
      if (c.env.empty()) {
        // A loose bound, since a block may be parsed again in another slice or after it was
        // evicted.
        EXPECT_LT(parsed, live / 2);
      } else {
        // Exactly one parse per live row although two tables use it; a separate parse for each
        // table would give twice this number.
        EXPECT_EQ(parsed, live);
      }
    }
    ASSERT_EQ(outputs.size(), 4u);
    for (size_t i = 0; i < outputs.size(); ++i) {
      FlushBuildOutput& out = outputs[i];
      const std::string& type = out.descriptor.scope;
      SCOPED_TRACE(object_name(out));
      FlushBuildOutput plain = plain_table(out, edges.at(type), type, declared[i / 2]);
      EXPECT_EQ(object_name(out), object_name(plain));
      // Compared inside EXPECT_TRUE, so a mismatch does not print two whole table bodies.
      EXPECT_TRUE(output_body_bytes(out.table.body) == output_body_bytes(plain.table.body));
      ASSERT_EQ(out.bloom.has_value(), plain.bloom.has_value());
      if (out.bloom) {
        EXPECT_TRUE(out.bloom->bytes == plain.bloom->bytes);
      }
      // Must stop the test on a mismatch, because the loop below indexes both lists by the same
      // position.
      ASSERT_EQ(out.side_objects.size(), plain.side_objects.size());
      for (size_t k = 0; k < out.side_objects.size(); ++k) {
        EXPECT_EQ(out.side_objects[k].path.text(), plain.side_objects[k].path.text());
        EXPECT_TRUE(output_body_bytes(out.side_objects[k].body) ==
                    output_body_bytes(plain.side_objects[k].body));
      }
    }
  }
}

// The rows are parsed in slices side by side; the failure thrown is the first bad row's in row
// order, wherever the slices finish.
TEST(EdgeFlushBuild, TheFirstBadPayloadInRowOrderFailsTheBuild) {
  std::vector<FlushEdgeRow> rows;
  // Sources rise with the row number, which keeps the rows in forward order; all edges share one
  // target.
  for (uint64_t i = 0; i < 40000; ++i)
    rows.push_back(live_edge(test_node_id(i + 1), test_node_id(1), i + 1));
  const auto failure_of = [](const std::vector<FlushEdgeRow>& rows) -> std::string {
    std::map<std::string, std::vector<FlushEdgeRow>> edges{{"T", rows}};
    try {
      build_edge_tables(kPaths, edges, catalog::Schema{});
    } catch (const StorageError& e) {
      EXPECT_EQ(e.kind(), StorageError::Kind::Json) << e.what();
      return e.what();
    }
    // The lambda returns a string, and FAIL works only in functions returning void. The empty text
    // returned next differs from any real message the tests compare it with.
    ADD_FAILURE() << "nothing thrown";
    return "";
  };
  // The first is not JSON at all, the second is valid JSON but an array instead of a record, so
  // they fail with different messages.
  const auto first = SharedBytes::copy_of("{not json");
  const auto second = SharedBytes::copy_of("[1]");
  std::vector<FlushEdgeRow> only_first = rows;
  only_first[20000].payload = first;
  const std::string expected = failure_of(only_first);
  // Without this check the comparison below would prove nothing: if both payloads gave the same
  // text, it could not tell which row's failure was thrown.
  EXPECT_NE(expected, failure_of([&] {
              std::vector<FlushEdgeRow> only_second = rows;
              only_second[39000].payload = second;
              return only_second;
            }()))
      << "the two bad payloads fail differently";
  // The second bad row comes right after the first, at 20000, or 19,000 rows behind it. In both
  // cases the message must be the one row 20000 gives on its own.
  for (const size_t second_at : {size_t{20001}, size_t{39000}}) {
    std::vector<FlushEdgeRow> both = only_first;
    both[second_at].payload = second;
    EXPECT_EQ(failure_of(both), expected) << second_at;
  }
}

}  // namespace
}  // namespace zelkra::storage::flush
