// Test fixture: a namespace whose label "Doc" carries a vector property "vec" under the vector
// index "emb" and two native filter properties, "flag" (Bool) and "tag" (text), written through
// the writer session and flushed for real: every flush after the index is declared adds a v6
// delta through the search flush. `adopt_v5_base` instead declares the index over a v5 base
// built from the live rows, which the next flush adopts as the base of the index's first
// generation. `live` mirrors what a snapshot should see, for exact answers.
#pragma once

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "zelkra/catalog/catalog_signature.h"
#include "zelkra/catalog/manifest.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/search/vector/base/segment_build.h"
#include "zelkra/storage/testing/test_node_ids.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/testing/test_temp_dir.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage::testing {

struct VectorRow {
  std::vector<float> vec;
  bool flag = false;
  std::string tag;
  std::string name;  // stored when not empty; no index covers it
};

class VectorIndexStore {
 public:
  explicit VectorIndexStore(
      uint32_t dim, catalog::VectorMetric metric = catalog::VectorMetric::Cosine,
      catalog::VectorQuantization quantization = catalog::VectorQuantization::None)
      : dim_(dim), memory_(std::make_shared<InMemoryObjectStore>()) {
    index_.name = "emb";
    index_.label = "Doc";
    index_.property = "vec";
    index_.dim = dim;
    index_.metric = metric;
    index_.r = 16;
    index_.l_build = 32;
    index_.alpha = 1.2f;
    index_.quantization = quantization;
    std::mt19937 rng(dim);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    centres_.assign(16, std::vector<float>(dim));
    for (auto& centre : centres_) {
      for (float& x : centre) x = u(rng);
    }
    session_ = WriterSession::open(MakeHandle(memory_));
    session_->publish_manifest_change([&](catalog::Manifest& next) {
      next.schema.labels["Doc"] = catalog::LabelDef{
          "Doc",
          {catalog::PropertyDef{"flag", catalog::DataType{catalog::DataType::Kind::Bool}, true,
                                false, true},
           catalog::PropertyDef{"tag", catalog::DataType{catalog::DataType::Kind::Utf8}, true,
                                false, true}}};
    });
  }

  // Declares the index as CREATE VECTOR INDEX does (before any node table: the search flush
  // then writes a delta per flush).
  void declare_index() {
    session_->publish_manifest_change(
        [&](catalog::Manifest& next) { next.vector_indexes.push_back(index_); });
  }

  void put(uint64_t n, VectorRow row) {
    core::PropertyMap properties;
    properties["vec"] = core::Value::vec(row.vec);
    properties["flag"] = core::Value::boolean(row.flag);
    properties["tag"] = core::Value::str(row.tag);
    if (!row.name.empty()) properties["name"] = core::Value::str(row.name);
    session_->upsert_node("Doc", test_node_id(n), core::NodeWriteRecord{properties, 0, {}});
    live_[test_node_id(n)] = std::move(row);
  }
  void remove(uint64_t n) {
    session_->tombstone_node(test_node_id(n));
    live_.erase(test_node_id(n));
  }
  void commit() { session_->commit_batch(); }
  void flush() { session_->flush(session_->manifest().manifest.schema); }

  // Builds a v5 base of the live rows, uploads it as the index's table with a build record
  // reaching the newest node table, and declares the index: the next flush adopts the base.
  void adopt_v5_base() {
    const catalog::Manifest& m = session_->manifest().manifest;
    uint64_t nodes_lsn = 0;
    for (const auto& d : m.ssts) {
      if (d.kind == catalog::SstKind::Nodes) nodes_lsn = std::max(nodes_lsn, d.max_lsn);
    }
    vector_v5::VectorV5BuildSettings settings;
    settings.spool_dir = spool_.path();
    vector_v5::VectorV5ExternalBuilder builder =
        vector_v5::VectorV5ExternalBuilder::create(settings);
    for (const auto& [id, row] : live_) {
      builder.push(id, row.vec,
                   {{"flag", core::Value::boolean(row.flag)}, {"tag", core::Value::str(row.tag)}});
    }
    vector_v5::VectorV5BuildOptions options;
    options.target_rows_per_page = 64;
    std::optional<vector_v5::VectorV5BuiltSegment> built =
        vector_v5::build_segment(std::move(builder), index_, options);
    const std::string bytes = built->file.read_at(0, built->length);
    catalog::SstDescriptor table;
    table.id = core::Uuid::new_v7();
    table.kind = catalog::SstKind::VectorGraph;
    table.scope = index_.name;
    table.path = "sst/level1/" + table.id.to_string() + ".vg5";
    table.size_bytes = bytes.size();
    table.row_count = built->point_count;
    table.min_key = built->min_node_id.bytes;
    table.max_key = built->max_node_id.bytes;
    table.min_lsn = 1;
    table.max_lsn = nodes_lsn;
    table.kind_specific.variant =
        catalog::VectorGraphStats{built->dimension, built->metric, built->point_count, built->r,
                                  built->l_build,   built->alpha,  built->root};
    memory_->put(session_->store().paths.join({table.path}), bytes);
    session_->publish_manifest_change([&](catalog::Manifest& next) {
      next.vector_indexes.push_back(index_);
      next.ssts.push_back(table);
      next.search_index_builds.push_back(
          {catalog::SstKind::VectorGraph, index_.name,
           catalog::search_lsm::vector_catalog_signature(next.schema.labels, index_), nodes_lsn});
    });
  }

  std::unique_ptr<Snapshot> snapshot() const { return session_->snapshot_with_staged(); }
  WriterSession& session() { return *session_; }
  const std::map<core::NodeId, VectorRow>& live() const { return live_; }
  const catalog::VectorIndexDescriptor& index() const { return index_; }
  InMemoryObjectStore& memory() { return *memory_; }
  uint32_t dim() const { return dim_; }

  // A point near one of 16 fixed centres (components of the centres in [-1, 1), noise 0.15):
  // data with the structure that partitioned indexes are built for.
  std::vector<float> random_vector(std::mt19937& rng) const {
    std::normal_distribution<float> noise(0.0f, 0.15f);
    const std::vector<float>& centre = centres_[rng() % centres_.size()];
    std::vector<float> v(dim_);
    for (uint32_t i = 0; i < dim_; ++i) v[i] = centre[i] + noise(rng);
    return v;
  }

 private:
  uint32_t dim_;
  std::shared_ptr<InMemoryObjectStore> memory_;
  TestTempDir spool_;
  catalog::VectorIndexDescriptor index_;
  std::unique_ptr<WriterSession> session_;
  std::map<core::NodeId, VectorRow> live_;
  std::vector<std::vector<float>> centres_;
};

// The exact score of `metric` (cosine, dot, euclidean distance) in double precision.
inline double exact_vector_score(catalog::VectorMetric metric, const std::vector<float>& a,
                                 const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0, dist = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
    dist += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  }
  switch (metric) {
    case catalog::VectorMetric::Cosine:
      return dot / (std::sqrt(na) * std::sqrt(nb));
    case catalog::VectorMetric::Dot:
      return dot;
    case catalog::VectorMetric::Euclidean:
      break;
  }
  return std::sqrt(dist);
}

}  // namespace zelkra::storage::testing
