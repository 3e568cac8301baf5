#include "zelkra/storage/flush/edge_flush_build.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/json_error.h"
#include "zelkra/core/json/tagged_json.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/index/property/sidecar_object_names.h"
#include "zelkra/storage/index/spooled_paged_index_writer.h"
#include "zelkra/storage/sst/edges/writer/edge_sst_writer.h"

namespace zelkra::storage::flush {

namespace {

using core::StorageError;
using sst::edges::EdgeSstRecord;
using sst::edges::EdgeSstSummary;

constexpr const char* kForward = "edges-fwd";
constexpr const char* kInverse = "edges-inv";

// The edge-point side-car of a forward table, spooled as a paged index of kind EdgePoint.
class SpooledEdgePointSink : public sst::edges::EdgePointSink {
 public:
  explicit SpooledEdgePointSink(const core::EnvLookup& env)
      : writer_(std::in_place, PagedIndexKind::EdgePoint, env) {}

  void push(std::string_view key, std::string_view value) override {
    writer_->push_external(key, value);
  }
  Finished finish() override {
    finished_ = std::move(*writer_).finish();
    writer_.reset();
    return Finished{finished_->total_length, finished_->entry_count};
  }
  SpooledObject into_upload_body() && { return std::move(*finished_).into_upload_body(); }

 private:
  std::optional<SpooledPagedIndexWriter> writer_;
  std::optional<SpooledPagedIndex> finished_;
};

struct EdgeTypeShape {
  std::vector<std::string> property_names;
  std::string src_label = "_";
  std::string dst_label = "_";
};

EdgeTypeShape shape_of(const catalog::Schema& schema, const std::string& edge_type) {
  EdgeTypeShape shape;
  const auto it = schema.edge_types.find(edge_type);
  if (it == schema.edge_types.end()) return shape;
  shape.src_label = it->second.src_label;
  shape.dst_label = it->second.dst_label;
  for (const catalog::PropertyDef& p : it->second.properties)
    shape.property_names.push_back(p.name);
  return shape;
}

// One forward item: declared values to their slots, the rest to the overflow object.
EdgeSstRecord forward_item(const FlushEdgeRow& row, const EdgeTypeShape& shape) {
  EdgeSstRecord item;
  item.key = row.src;
  item.partner = row.dst;
  item.lsn = row.lsn;
  item.properties.resize(shape.property_names.size());
  if (!row.payload) {
    item.tombstone = true;
    return item;
  }
  core::EdgeWriteRecord record;
  try {
    record = core::EdgeWriteRecord::from_json(*row.payload);
  } catch (const core::JsonError& e) {
    throw StorageError::json(e);
  }
  core::PropertyMap overflow;
  for (auto& [name, value] : record.properties) {
    const auto slot = std::find(shape.property_names.begin(), shape.property_names.end(), name);
    if (slot == shape.property_names.end()) {
      overflow.emplace(name, std::move(value));
      continue;
    }
    std::string text;
    try {
      value.serialize_json(text);
    } catch (const core::JsonError& e) {
      throw StorageError::invariant(fmt::format("edge property '{}' encode: {}", name, e.what()));
    }
    item.properties[static_cast<size_t>(slot - shape.property_names.begin())] = std::move(text);
  }
  if (!overflow.empty()) {
    std::string text;
    try {
      core::json::serialize_property_map(overflow, text);
    } catch (const core::JsonError& e) {
      throw StorageError::invariant(fmt::format("edge overflow encode: {}", e.what()));
    }
    item.overflow_json = std::move(text);
  }
  return item;
}

uint64_t distinct_keys(const std::vector<EdgeSstRecord>& items) {
  uint64_t keys = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i == 0 || items[i].key != items[i - 1].key) ++keys;
  }
  return std::max<uint64_t>(keys, 1);
}

EdgeSstSummary write_table(const std::string& edge_type, const EdgeTypeShape& shape,
                           const std::vector<EdgeSstRecord>& items, bool inverse,
                           const core::EnvLookup& env) {
  sst::edges::EdgeSstWriterOptions options;
  options.edge_type = edge_type;
  options.src_label = shape.src_label;
  options.dst_label = shape.dst_label;
  options.property_names = shape.property_names;
  options.expected_keys = distinct_keys(items);
  options.inverse = inverse;
  options.bloom_bits_per_key = sst::nodes::kBloomBitsPerKey;
  std::unique_ptr<sst::edges::EdgePointSink> sink;
  if (!inverse) sink = std::make_unique<SpooledEdgePointSink>(env);
  sst::edges::EdgeSstWriter writer(std::move(options), std::move(sink), env);
  for (const EdgeSstRecord& item : items) writer.push_edge(item);
  return std::move(writer).finish();
}

SpooledObject table_body(EdgeSstSummary& summary) {
  SpooledObject body;
  body.chunks.push_back(std::move(summary.header));
  for (UniqueFd& part : summary.parts) body.files.emplace_back(std::move(part));
  body.len = summary.length;
  return body;
}

catalog::DegreeHistogram histogram_of(const sst::edges::EdgeDegreeHistogram& h) {
  catalog::DegreeHistogram out;
  std::copy(h.counts.begin(), h.counts.end(), out.counts.begin());
  out.max_degree = h.max_degree;
  out.sum_degree = h.sum_degree;
  return out;
}

FlushBuildOutput describe_table(const NamespacePaths& paths, const std::string& edge_type,
                                EdgeSstSummary summary) {
  const bool inverse = summary.inverse;
  const std::string base =
      fmt::format("{}-{}-{}", sst_id_hex(summary.uuid), inverse ? kInverse : kForward,
                  object_name_segment(edge_type));
  FlushBuildOutput out;
  out.edge_point_skipped = summary.edge_point_report.skipped_entries;
  std::optional<SpooledObject> edge_point;
  if (summary.edge_point && out.edge_point_skipped == 0) {
    edge_point =
        std::move(static_cast<SpooledEdgePointSink&>(*summary.edge_point)).into_upload_body();
  } else if (summary.edge_point_report.dropped) {
    out.edge_point_note = summary.edge_point_report.dropped;
  } else if (out.edge_point_skipped > 0) {
    out.edge_point_note =
        fmt::format("{} edge rows left out of the edge-point side-car (first: {})",
                    out.edge_point_skipped, summary.edge_point_report.first_skip.value_or(""));
  }
  const std::string table_name = base + (edge_point ? ".ep.csr" : ".csr");

  catalog::SstDescriptor& d = out.descriptor;
  d.id = summary.uuid;
  d.kind = inverse ? catalog::SstKind::EdgesInv : catalog::SstKind::EdgesFwd;
  d.scope = edge_type;
  d.level = kFlushLevel;
  d.path = level0_relative_path(table_name);
  d.size_bytes = summary.length;
  d.row_count = summary.edge_count;
  d.min_key = summary.min_key.bytes;
  d.max_key = summary.max_key.bytes;
  d.min_lsn = summary.min_lsn;
  d.max_lsn = summary.max_lsn;
  d.schema_version_min = summary.schema_version_min;
  d.schema_version_max = summary.schema_version_max;
  d.kind_specific.variant = catalog::EdgeTableStats{summary.key_count, summary.tombstone_count,
                                                    histogram_of(summary.degree_histogram)};
  if (summary.bloom) {
    const std::string name = base + ".bloom";
    BloomSidecar bloom{paths.sst_path(kFlushLevel, name), summary.bloom->encode()};
    d.bloom = describe_bloom(level0_relative_path(name), bloom.bytes);
    out.bloom = std::move(bloom);
  }
  if (edge_point) {
    out.side_objects.push_back(
        FlushObject{paths.sst_path(kFlushLevel, base + ".epidx"), std::move(*edge_point)});
  }
  out.table = FlushObject{paths.sst_path(kFlushLevel, table_name), table_body(summary)};
  d.created_at = core::UtcTimestamp::now();
  return out;
}

}  // namespace

std::vector<FlushBuildOutput> build_edge_tables(
    const NamespacePaths& paths, const std::map<std::string, std::vector<FlushEdgeRow>>& edges,
    const catalog::Schema& schema, const core::EnvLookup& env) {
  std::vector<FlushBuildOutput> outputs;
  for (const auto& [edge_type, rows] : edges) {
    const EdgeTypeShape shape = shape_of(schema, edge_type);
    std::vector<EdgeSstRecord> items;
    items.reserve(rows.size());
    for (const FlushEdgeRow& row : rows) items.push_back(forward_item(row, shape));
    EdgeSstSummary forward = write_table(edge_type, shape, items, false, env);

    for (EdgeSstRecord& item : items) std::swap(item.key, item.partner);
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
      return a.key != b.key ? a.key < b.key : a.partner < b.partner;
    });
    EdgeSstSummary inverse = write_table(edge_type, shape, items, true, env);

    outputs.push_back(describe_table(paths, edge_type, std::move(forward)));
    outputs.push_back(describe_table(paths, edge_type, std::move(inverse)));
  }
  return outputs;
}

}  // namespace zelkra::storage::flush
