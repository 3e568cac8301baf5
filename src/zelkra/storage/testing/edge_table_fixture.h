// Edge tables of the read tests and benchmarks, written by the edge writer straight into a
// store under the names and with the descriptors a flush gives them: per batch of edges one
// forward table ("{id}-edges-fwd-{type}.ep.csr") with its edge-point side-car (".epidx") and
// one inverse table ("{id}-edges-inv-{type}.csr"), each with a bloom side-car over its keys.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/catalog/tables/sst_descriptor.h"
#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/index/spooled_paged_index_writer.h"
#include "zelkra/storage/object_store/object_store.h"
#include "zelkra/storage/sst/edges/writer/edge_sst_writer.h"
#include "zelkra/storage/sst/nodes/sketch/bloom_filter.h"
#include "zelkra/storage/testing/edge_sst_writer_test_support.h"
#include "zelkra/storage/testing/paged_index_test_sources.h"

namespace zelkra::storage::testing_edges {

// One edge version as a table stores it.
struct TableEdge {
  core::NodeId src;
  core::NodeId dst;
  uint64_t lsn = 0;
  bool tombstone = false;
  std::optional<std::string> overflow_json;  // undeclared properties, one JSON object
  // One entry per declared property, in schema order: its tagged JSON text, or none.
  std::vector<std::optional<std::string>> declared;
};

struct EdgeTableOptions {
  uint32_t level = 0;
  bool with_sidecar = true;  // the forward table's edge-point side-car, named ".ep.csr"
  bool with_bloom = true;
  uint64_t fence_min_keys = 65536;
  uint32_t fence_stride = 256;
};

// The descriptors of the two tables of one batch.
struct EdgeTablePair {
  catalog::SstDescriptor forward;
  catalog::SstDescriptor inverse;
  std::string sidecar_path;  // relative; empty without a side-car
};

// The edge writer's side-car entries as a paged index of kind EdgePoint, kept in memory.
class PagedEdgePointSink : public sst::edges::EdgePointSink {
 public:
  void push(std::string_view key, std::string_view value) override {
    writer_.push_external(key, value);
  }
  Finished finish() override {
    SpooledPagedIndex index = std::move(writer_).finish();
    bytes = testing_paged::object_bytes(index);
    return {bytes.size(), index.entry_count};
  }
  std::string bytes;

 private:
  SpooledPagedIndexWriter writer_{PagedIndexKind::EdgePoint};
};

inline std::string hex_id(const core::Uuid& uuid) {
  std::string text = uuid.to_string();
  std::erase(text, '-');
  return text;
}

// Writes one table of `edges` (already in key, then partner order) and describes it.
inline catalog::SstDescriptor write_edge_table(ObjectStore& store, const std::string& root,
                                               const std::string& edge_type,
                                               const std::vector<std::string>& declared,
                                               const std::vector<sst::edges::EdgeSstRecord>& rows,
                                               bool inverse, const EdgeTableOptions& options,
                                               std::string* sidecar_path) {
  sst::edges::EdgeSstWriterOptions writer_options;
  writer_options.edge_type = edge_type;
  writer_options.property_names = declared;
  writer_options.inverse = inverse;
  writer_options.fence_min_keys = options.fence_min_keys;
  writer_options.fence_stride = options.fence_stride;
  writer_options.expected_keys = std::max<uint64_t>(1, rows.size());
  auto sink = std::make_unique<PagedEdgePointSink>();
  PagedEdgePointSink* sidecar = sink.get();
  sst::edges::EdgeSstWriter writer(writer_options,
                                   inverse || !options.with_sidecar ? nullptr : std::move(sink),
                                   core::env_from_map({}));
  sst::nodes::BloomFilter bloom(std::max<uint64_t>(1, rows.size()), 10);
  for (const sst::edges::EdgeSstRecord& row : rows) {
    writer.push_edge(row);
    bloom.insert(row.key);
  }
  sst::edges::EdgeSstSummary summary = std::move(writer).finish();
  const std::string id = hex_id(summary.uuid);
  const std::string dir = "sst/level" + std::to_string(options.level) + "/";
  const std::string stem = dir + id + (inverse ? "-edges-inv-" : "-edges-fwd-") + edge_type;
  const bool has_sidecar = summary.edge_point != nullptr;
  catalog::SstDescriptor d;
  d.id = summary.uuid;
  d.kind = inverse ? catalog::SstKind::EdgesInv : catalog::SstKind::EdgesFwd;
  d.scope = edge_type;
  d.level = options.level;
  d.path = stem + (has_sidecar ? ".ep.csr" : ".csr");
  d.size_bytes = summary.length;
  d.row_count = summary.edge_count;
  d.min_key = summary.min_key.bytes;
  d.max_key = summary.max_key.bytes;
  d.min_lsn = summary.min_lsn;
  d.max_lsn = summary.max_lsn;
  catalog::EdgeTableStats stats;
  stats.key_count = summary.key_count;
  stats.tombstone_count = summary.tombstone_count;
  d.kind_specific.variant = stats;
  store.put(ObjectPath::from_text(root + "/" + d.path), sst::edges::testing::read_object(summary));
  if (has_sidecar && sidecar_path != nullptr) {
    *sidecar_path = stem + ".epidx";
    store.put(ObjectPath::from_text(root + "/" + *sidecar_path), sidecar->bytes);
  }
  if (options.with_bloom) {
    const std::string encoded = bloom.encode();
    catalog::BloomDescriptor b;
    b.path = stem + ".bloom";
    b.size_bytes = static_cast<uint32_t>(encoded.size());
    b.key_count = bloom.key_count();
    b.bits_per_key = bloom.bits_per_key();
    b.block_count = bloom.block_count();
    store.put(ObjectPath::from_text(root + "/" + b.path), encoded);
    d.bloom = b;
  }
  return d;
}

// The forward and inverse tables of `edges` (any order, one version per (src, dst)).
inline EdgeTablePair write_edge_tables(ObjectStore& store, const std::string& root,
                                       const std::string& edge_type,
                                       const std::vector<std::string>& declared,
                                       std::vector<TableEdge> edges,
                                       const EdgeTableOptions& options = {}) {
  auto rows_keyed = [&](bool inverse) {
    std::vector<sst::edges::EdgeSstRecord> rows;
    rows.reserve(edges.size());
    for (const TableEdge& e : edges) {
      sst::edges::EdgeSstRecord r;
      r.key = inverse ? e.dst : e.src;
      r.partner = inverse ? e.src : e.dst;
      r.lsn = e.lsn;
      r.tombstone = e.tombstone;
      r.overflow_json = e.overflow_json;
      r.properties = e.declared;
      r.properties.resize(declared.size());
      rows.push_back(std::move(r));
    }
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      return a.key != b.key ? a.key < b.key : a.partner < b.partner;
    });
    return rows;
  };
  EdgeTablePair pair;
  pair.forward = write_edge_table(store, root, edge_type, declared, rows_keyed(false), false,
                                  options, &pair.sidecar_path);
  pair.inverse =
      write_edge_table(store, root, edge_type, declared, rows_keyed(true), true, options, nullptr);
  return pair;
}

}  // namespace zelkra::storage::testing_edges
