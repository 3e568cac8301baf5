#include "zelkra/storage/flush/edge_flush_build.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <optional>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/json_error.h"
#include "zelkra/core/json/tagged_json.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/core/runtime/thread_pool.h"
#include "zelkra/storage/flush/inverse_edge_order.h"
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

// One edge made ready for a table writer, with the storage its edge-point payload points into.
// The strings keep their capacity from batch to batch.
struct PreparedEdge {
  EdgeSstRecord item;
  std::string point_payload;
};

// The columns of one edge, filled in place: declared values to their slots, the rest to the
// overflow object. A forward edge also gets its side-car payload (every property, names
// ascending), which the writer would otherwise rebuild from the columns; an inverse one is
// keyed by its target.
void fill_item(const FlushEdgeRow& row, const EdgeTypeShape& shape, bool inverse,
               PreparedEdge& prepared) {
  EdgeSstRecord& item = prepared.item;
  std::string& point_payload = prepared.point_payload;
  item.key = inverse ? row.dst : row.src;
  item.partner = inverse ? row.src : row.dst;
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
    if (!inverse) item.edge_point_payload = point_payload;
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
  if (inverse) return;
  core::json::serialize_property_map(record.properties, point_payload);
  item.edge_point_payload = point_payload;
}

// Rows go to a table writer in batches of this many; the payloads of the next batch are
// parsed on the CPU pool, in this many slices, while the writer takes the current one.
constexpr size_t kEdgeBatchRows = 8192;
constexpr size_t kEdgeBatchSlices = 4;

// Pushes `count` rows to `writer` in order, the i-th being `row_at(i)`. Parsing a payload
// costs more than pushing it, and rows are independent until they reach the writer, so the
// writer's thread only pushes. Every parse task has finished when this returns or throws; the
// first failure in row order is thrown.
template <class RowAt>
void push_rows(size_t count, const RowAt& row_at, const EdgeTypeShape& shape, bool inverse,
               sst::edges::EdgeSstWriter& writer) {
  std::vector<PreparedEdge> batches[2];
  std::vector<core::TaskFuture<void>> parsing;
  const auto parse = [&](size_t slot, size_t start) {
    const size_t length = std::min(kEdgeBatchRows, count - start);
    std::vector<PreparedEdge>& batch = batches[slot];
    if (batch.size() < length) batch.resize(length);
    const size_t slice = (length + kEdgeBatchSlices - 1) / kEdgeBatchSlices;
    for (size_t begin = 0; begin < length; begin += slice) {
      const size_t end = std::min(length, begin + slice);
      parsing.push_back(
          core::cpu_pool().submit([&row_at, &shape, &batch, inverse, start, begin, end] {
            for (size_t i = begin; i < end; ++i)
              fill_item(row_at(start + i), shape, inverse, batch[i]);
          }));
    }
  };
  try {
    if (count > 0) parse(0, 0);
    size_t slot = 0;
    for (size_t start = 0; start < count; start += kEdgeBatchRows, slot ^= 1) {
      std::vector<core::TaskFuture<void>> current = std::move(parsing);
      parsing.clear();
      core::wait_all(current);
      if (start + kEdgeBatchRows < count) parse(slot ^ 1, start + kEdgeBatchRows);
      const size_t length = std::min(kEdgeBatchRows, count - start);
      for (size_t i = 0; i < length; ++i) writer.push_edge(batches[slot][i].item);
    }
  } catch (...) {
    for (core::TaskFuture<void>& task : parsing) task.wait();
    throw;
  }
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
  for (const auto& [edge_type, rows] : edges) {
    const EdgeTypeShape shape = shape_of(schema, edge_type);
    // The two tables read the same rows and share nothing else: the forward table takes them
    // as they come on a thread of its own while this one orders them by (target, source) and
    // writes the inverse table. The future is waited for on every path (its destructor joins).
    std::future<EdgeSstSummary> forward = std::async(std::launch::async, [&] {
      sst::edges::EdgeSstWriter writer = table_writer(edge_type, shape, false, env);
      push_rows(
          rows.size(), [&rows](size_t i) -> const FlushEdgeRow& { return rows[i]; }, shape, false,
          writer);
      return std::move(writer).finish();
    });
    std::optional<EdgeSstSummary> inverse;
    std::exception_ptr inverse_error;
    try {
      sst::edges::EdgeSstWriter writer = table_writer(edge_type, shape, true, env);
      InverseEdgeOrder order(rows, sort_budget_bytes, core::cpu_pool(),
                             core::cpu_pool().worker_count());
      std::vector<uint64_t> positions;
      while (order.next(positions)) {
        push_rows(
            positions.size(),
            [&rows, &positions](size_t i) -> const FlushEdgeRow& { return rows[positions[i]]; },
            shape, true, writer);
      }
      inverse = std::move(writer).finish();
    } catch (...) {
      inverse_error = std::current_exception();
    }
    // The forward table's failure is the one a walk in row order meets first.
    EdgeSstSummary forward_summary = forward.get();
    if (inverse_error) std::rethrow_exception(inverse_error);
    outputs.push_back(
        describe_edge_table(paths, kFlushLevel, edge_type, std::move(forward_summary)));
    outputs.push_back(describe_edge_table(paths, kFlushLevel, edge_type, std::move(*inverse)));
  }
  return outputs;
}

}  // namespace zelkra::storage::flush
