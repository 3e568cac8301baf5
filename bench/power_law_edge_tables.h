// The power-law graph of the edge benchmarks: 1M nodes and 10M edges by default, sources drawn
// from a Zipf-like law (a few hubs of degree 10^5, most nodes of degree 1 to 10), targets
// uniform; written as one forward or one inverse edge table of type "LINKS".
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/object_store/object_store.h"
#include "zelkra/storage/sst/edges/writer/edge_sst_writer.h"
#include "zelkra/storage/testing/edge_table_fixture.h"
#include "zelkra/storage/testing/node_table_fixture.h"

namespace zelkra::bench {

// The graph benchmarks' first arguments, `[nodes] [edges] [sample]`, each with its default.
struct GraphBenchArgs {
  uint32_t nodes;
  uint64_t edge_count;
  size_t sample_size;
};

inline GraphBenchArgs graph_bench_args(int argc, char** argv, GraphBenchArgs defaults) {
  GraphBenchArgs args = defaults;
  if (argc > 1) args.nodes = static_cast<uint32_t>(std::atoll(argv[1]));
  if (argc > 2) args.edge_count = std::strtoull(argv[2], nullptr, 10);
  if (argc > 3) args.sample_size = std::strtoull(argv[3], nullptr, 10);
  return args;
}

// Node `index`'s id, ordered as `index`.
inline core::NodeId node_of(uint32_t index) {
  core::NodeId id;
  const uint64_t spread = (uint64_t{index} * 0x9E3779B97F4A7C15ull) | 1;
  for (int i = 0; i < 4; ++i) id.bytes[i] = static_cast<uint8_t>(index >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) id.bytes[8 + i] = static_cast<uint8_t>(spread >> (56 - 8 * i));
  return id;  // ordered as `index`
}

struct GraphEdge {
  uint32_t src;
  uint32_t dst;
};

inline std::vector<GraphEdge> power_law_edges(uint32_t nodes, uint64_t edges, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<GraphEdge> out;
  out.reserve(edges);
  // Source rank r is drawn with probability about 1 / (r + 1); ranks are scattered over nodes.
  const double log_n = std::log(static_cast<double>(nodes) + 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  while (out.size() < edges) {
    const uint64_t rank =
        std::min<uint64_t>(nodes - 1, static_cast<uint64_t>(std::exp(unit(rng) * log_n)) - 1);
    const uint32_t src = static_cast<uint32_t>((rank * 2654435761ull) % nodes);
    out.push_back({src, static_cast<uint32_t>(rng() % nodes)});
  }
  std::sort(out.begin(), out.end(), [](const GraphEdge& a, const GraphEdge& b) {
    return a.src != b.src ? a.src < b.src : a.dst < b.dst;
  });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const GraphEdge& a, const GraphEdge& b) {
                          return a.src == b.src && a.dst == b.dst;
                        }),
            out.end());
  return out;
}

// Sorts edges into the order of the inverse table: by target, then by source.
inline void sort_by_target(std::vector<GraphEdge>& edges) {
  std::sort(edges.begin(), edges.end(), [](const GraphEdge& a, const GraphEdge& b) {
    return a.dst != b.dst ? a.dst < b.dst : a.src < b.src;
  });
}

// The graph's nodes as one node table "people" of label `person` (label index on): node i is
// node_of(i) at lsn i + 1 with "age" = i % 100.
inline catalog::SstDescriptor write_person_table(const storage::StoreHandle& handle,
                                                 const catalog::LabelDef& person, uint32_t nodes) {
  storage::testing::NodeTableContent content;
  content.name = "people";
  content.label = person;
  content.label_index = true;
  for (uint32_t i = 0; i < nodes; ++i) {
    core::NodeWriteRecord record;
    record.labels = {0};
    record.schema_version = 1;
    record.properties["age"] = core::Value::i64(static_cast<int64_t>(i % 100));
    content.rows.push_back(storage::sst::nodes::NodeSstRow{
        storage::SharedBytes::copy_of(core::NodeWriteRecord::to_json(record)), node_of(i), i + 1});
  }
  return storage::testing::put_node_table(handle, content);
}

inline catalog::SstDescriptor write_table(storage::ObjectStore& store, const std::string& root,
                                          const std::vector<GraphEdge>& edges, bool inverse) {
  std::vector<storage::sst::edges::EdgeSstRecord> rows;  // written in slices to bound memory
  storage::sst::edges::EdgeSstWriterOptions options;
  options.edge_type = "LINKS";
  options.inverse = inverse;
  options.expected_keys = edges.size();
  storage::testing_edges::EdgeTableOptions table;
  table.with_sidecar = false;
  // The fixture takes rows in one vector; at 10M edges that is about 1 GB for the moment of
  // the write, which the benchmark accepts.
  rows.reserve(edges.size());
  uint64_t lsn = 1;
  for (const GraphEdge& e : edges) {
    storage::sst::edges::EdgeSstRecord r;
    r.key = node_of(inverse ? e.dst : e.src);
    r.partner = node_of(inverse ? e.src : e.dst);
    r.lsn = lsn++;
    rows.push_back(std::move(r));
  }
  return storage::testing_edges::write_edge_table(store, root, "LINKS", {}, rows, inverse, table,
                                                  nullptr);
}

}  // namespace zelkra::bench
