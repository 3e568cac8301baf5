#include "zelkra/storage/flush/edge_flush_build.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/json_error.h"
#include "zelkra/core/json/tagged_json.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/index/keyed_record_sorter.h"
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

// The columns of one edge, filled in place so that the strings keep their capacity from row
// to row: declared values to their slots, the rest to the overflow object. `point_payload`
// receives the side-car payload (every property, names ascending), which the writer would
// otherwise rebuild from the columns.
void fill_forward_item(const FlushEdgeRow& row, const EdgeTypeShape& shape, EdgeSstRecord& item,
                       std::string& point_payload) {
  item.key = row.src;
  item.partner = row.dst;
  item.lsn = row.lsn;
  item.tombstone = !row.payload;
  item.overflow_json.reset();
  item.edge_point_payload.reset();
  item.properties.resize(shape.property_names.size());
  for (auto& value : item.properties) value.reset();
  if (item.tombstone) return;
  core::EdgeWriteRecord record;
  try {
    record = core::EdgeWriteRecord::from_json(*row.payload);
  } catch (const core::JsonError& e) {
    throw StorageError::json(e);
  }
  point_payload.clear();
  if (shape.property_names.empty()) {
    try {
      core::json::serialize_property_map(record.properties, point_payload);
    } catch (const core::JsonError& e) {
      throw StorageError::invariant(fmt::format("edge overflow encode: {}", e.what()));
    }
    item.edge_point_payload = point_payload;
    if (!record.properties.empty()) item.overflow_json = point_payload;
    return;
  }
  core::PropertyMap overflow;
  for (const auto& [name, value] : record.properties) {
    const auto slot = std::find(shape.property_names.begin(), shape.property_names.end(), name);
    if (slot == shape.property_names.end()) {
      overflow.emplace(name, value);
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
  core::json::serialize_property_map(record.properties, point_payload);
  item.edge_point_payload = point_payload;
}

// The inverse rows wait in a keyed sort: key target id ‖ source id, value
//   u64 lsn | u8 tombstone | per column (declared in schema order, then the overflow one)
//   u32 length + 1 (0: no value) and the value's bytes
void append_u32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

uint32_t load_u32(const char* at) {
  uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

void append_cell(std::string& out, const std::optional<std::string>& cell) {
  if (!cell) {
    append_u32(out, 0);
    return;
  }
  if (cell->size() >= UINT32_MAX) {
    throw StorageError::invariant("edge property value exceeds u32 bytes");
  }
  append_u32(out, static_cast<uint32_t>(cell->size() + 1));
  out.append(*cell);
}

void encode_inverse_row(const EdgeSstRecord& item, std::string& key, std::string& value) {
  key.assign(reinterpret_cast<const char*>(item.partner.bytes.data()), 16);
  key.append(reinterpret_cast<const char*>(item.key.bytes.data()), 16);
  value.clear();
  value.append(reinterpret_cast<const char*>(&item.lsn), 8);
  value.push_back(item.tombstone ? '\1' : '\0');
  for (const auto& cell : item.properties) append_cell(value, cell);
  append_cell(value, item.overflow_json);
}

void decode_inverse_row(std::string_view key, std::string_view value, EdgeSstRecord& item) {
  std::memcpy(item.key.bytes.data(), key.data(), 16);
  std::memcpy(item.partner.bytes.data(), key.data() + 16, 16);
  const auto malformed = [] { return StorageError::invariant("malformed inverse edge row"); };
  if (value.size() < 9) throw malformed();
  std::memcpy(&item.lsn, value.data(), 8);
  item.tombstone = value[8] != '\0';
  item.edge_point_payload.reset();
  size_t at = 9;
  const auto read_cell = [&](std::optional<std::string>& cell) {
    if (value.size() - at < 4) throw malformed();
    const uint32_t tagged = load_u32(value.data() + at);
    at += 4;
    if (tagged == 0) {
      cell.reset();
      return;
    }
    const size_t length = tagged - 1;
    if (value.size() - at < length) throw malformed();
    if (cell) {
      cell->assign(value.data() + at, length);
    } else {
      cell.emplace(value.data() + at, length);
    }
    at += length;
  };
  for (auto& cell : item.properties) read_cell(cell);
  read_cell(item.overflow_json);
  if (at != value.size()) throw malformed();
}

sst::edges::EdgeSstWriter table_writer(const std::string& edge_type, const EdgeTypeShape& shape,
                                       bool inverse, const core::EnvLookup& env) {
  sst::edges::EdgeSstWriterOptions options;
  options.edge_type = edge_type;
  options.src_label = shape.src_label;
  options.dst_label = shape.dst_label;
  options.property_names = shape.property_names;
  options.expected_keys = 0;  // the bloom filter is sized by the keys the table gets
  options.inverse = inverse;
  options.bloom_bits_per_key = sst::nodes::kBloomBitsPerKey;
  std::unique_ptr<sst::edges::EdgePointSink> sink;
  if (!inverse) sink = spooled_edge_point_sink(env);
  return sst::edges::EdgeSstWriter(std::move(options), std::move(sink), env);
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

}  // namespace

std::unique_ptr<sst::edges::EdgePointSink> spooled_edge_point_sink(const core::EnvLookup& env) {
  return std::make_unique<SpooledEdgePointSink>(env);
}

FlushBuildOutput describe_edge_table(const NamespacePaths& paths, uint32_t level,
                                     const std::string& edge_type, EdgeSstSummary summary) {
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
  d.level = level;
  d.path = level_relative_path(level, table_name);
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
    BloomSidecar bloom{paths.sst_path(level, name), summary.bloom->encode()};
    d.bloom = describe_bloom(level_relative_path(level, name), bloom.bytes);
    out.bloom = std::move(bloom);
  }
  if (edge_point) {
    out.side_objects.push_back(
        FlushObject{paths.sst_path(level, base + ".epidx"), std::move(*edge_point)});
  }
  out.table = FlushObject{paths.sst_path(level, table_name), table_body(summary)};
  d.created_at = core::UtcTimestamp::now();
  return out;
}

std::vector<FlushBuildOutput> build_edge_tables(
    const NamespacePaths& paths, const std::map<std::string, std::vector<FlushEdgeRow>>& edges,
    const catalog::Schema& schema, const core::EnvLookup& env, uint64_t sort_budget_bytes) {
  std::vector<FlushBuildOutput> outputs;
  EdgeSstRecord item;
  std::string point_payload;
  std::string key;
  std::string value;
  for (const auto& [edge_type, rows] : edges) {
    const EdgeTypeShape shape = shape_of(schema, edge_type);
    // One walk of the rows (in source, target order) writes the forward table and hands each
    // edge to the sort that orders the inverse table by target, source.
    KeyedRecordSorter inverse_rows(32, sort_budget_bytes, env);
    sst::edges::EdgeSstWriter forward_writer = table_writer(edge_type, shape, false, env);
    for (const FlushEdgeRow& row : rows) {
      fill_forward_item(row, shape, item, point_payload);
      forward_writer.push_edge(item);
      encode_inverse_row(item, key, value);
      inverse_rows.push(key, value);
    }
    EdgeSstSummary forward = std::move(forward_writer).finish();

    sst::edges::EdgeSstWriter inverse_writer = table_writer(edge_type, shape, true, env);
    SortedKeyedRecords sorted = std::move(inverse_rows).finish();
    std::string_view sorted_key, sorted_value;
    while (sorted.next(sorted_key, sorted_value)) {
      decode_inverse_row(sorted_key, sorted_value, item);
      inverse_writer.push_edge(item);
    }
    EdgeSstSummary inverse = std::move(inverse_writer).finish();

    outputs.push_back(describe_edge_table(paths, kFlushLevel, edge_type, std::move(forward)));
    outputs.push_back(describe_edge_table(paths, kFlushLevel, edge_type, std::move(inverse)));
  }
  return outputs;
}

}  // namespace zelkra::storage::flush
