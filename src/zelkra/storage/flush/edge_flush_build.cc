#include "zelkra/storage/flush/edge_flush_build.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// Appends the JSON text `serialize(out)` writes; an encoding failure is an Invariant error
// whose text starts with `what()`.
template <class Serialize, class What>
void encode_text(std::string& out, const Serialize& serialize, const What& what) {
  try {
    serialize(out);
  } catch (const core::JsonError& e) {
    throw StorageError::invariant(fmt::format("{}: {}", what(), e.what()));
  }
}

std::atomic<uint64_t> g_edge_payloads_parsed{0};

// The parsed columns of every row of one edge type, each payload parsed once for both tables.
// Per row there are `fields` texts: one per declared property (schema order), the overflow
// object (the properties without a declared column) and the edge-point payload (every
// property, names ascending); a tombstone has none of them. The rows are parsed in slices on
// the CPU pool, each slice's texts kept back to back in one string.
class ParsedEdgeColumns {
 public:
  // A field's entry: the end of its text in the slice's string, the top bit set when present.
  static constexpr uint64_t kPresent = uint64_t{1} << 63;
  static constexpr size_t kRowsPerSlice = 16384;

  ParsedEdgeColumns(std::span<const FlushEdgeRow> rows, const EdgeTypeShape& shape,
                    bool reuse_shared_payloads)
      : rows_(rows),
        shape_(shape),
        fields_(shape.property_names.size() + 2),
        reuse_shared_payloads_(reuse_shared_payloads) {
    slices_.resize((rows.size() + kRowsPerSlice - 1) / kRowsPerSlice);
    tasks_.reserve(slices_.size());
    try {
      for (size_t s = 0; s < slices_.size(); ++s) {
        tasks_.push_back(core::cpu_pool().submit([this, s] { parse_slice(s); }));
      }
    } catch (...) {
      wait_for_tasks();
      throw;
    }
  }
  // The slices' tasks read this object: every one has finished before it goes.
  ~ParsedEdgeColumns() { wait_for_tasks(); }
  ParsedEdgeColumns(const ParsedEdgeColumns&) = delete;
  ParsedEdgeColumns& operator=(const ParsedEdgeColumns&) = delete;

  size_t slice_count() const noexcept { return slices_.size(); }

  // Waits until slice `s` is parsed (parsing it here if no worker has started it); throws the
  // failure of its first bad row. Callable from several threads.
  void await_slice(size_t s) {
    tasks_[s].wait();
    if (slices_[s].error) std::rethrow_exception(slices_[s].error);
  }
  // Waits for every slice; throws the first failure in row order.
  void await_all() {
    for (size_t s = 0; s < slices_.size(); ++s) await_slice(s);
  }

  // Asks the cache for what fill_record(i) reads: the row and its field entries when `stage`
  // is 0, its texts (whose entries must be near by then) when it is 1. The inverse walk reads
  // the rows in target order, all over memory; fetching a few rows ahead hides the misses.
  void prefetch(size_t i, int stage) const {
    const Slice& slice = slices_[i / kRowsPerSlice];
    const size_t first = (i % kRowsPerSlice) * fields_;
    if (stage == 0) {
      __builtin_prefetch(&rows_[i]);
      __builtin_prefetch(slice.ends.data() + first);
    } else if (first > 0) {
      __builtin_prefetch(slice.text.data() + (slice.ends[first - 1] & ~kPresent));
    }
  }

  // The table record of row `i` (its slice awaited): declared cells and overflow copied into
  // the record's strings, which keep their capacity from row to row; a forward record points
  // at its edge-point payload here, an inverse one is keyed by its target.
  void fill_record(size_t i, bool inverse, EdgeSstRecord& item) const {
    const FlushEdgeRow& row = rows_[i];
    item.key = inverse ? row.dst : row.src;
    item.partner = inverse ? row.src : row.dst;
    item.lsn = row.lsn;
    item.tombstone = !row.payload;
    item.edge_point_payload.reset();
    item.properties.resize(shape_.property_names.size());
    const Slice& slice = slices_[i / kRowsPerSlice];
    const size_t first = (i % kRowsPerSlice) * fields_;
    const auto text = [&](size_t field) -> std::optional<std::string_view> {
      const uint64_t end = slice.ends[first + field];
      if ((end & kPresent) == 0) return std::nullopt;
      const uint64_t begin = first + field == 0 ? 0 : slice.ends[first + field - 1] & ~kPresent;
      return std::string_view(slice.text).substr(begin, (end & ~kPresent) - begin);
    };
    const auto copy = [](std::optional<std::string_view> from, std::optional<std::string>& to) {
      if (!from) {
        to.reset();
      } else if (to) {
        to->assign(*from);
      } else {
        to.emplace(*from);
      }
    };
    for (size_t p = 0; p < item.properties.size(); ++p) copy(text(p), item.properties[p]);
    copy(text(fields_ - 2), item.overflow_json);
    if (!inverse) item.edge_point_payload = text(fields_ - 1);
  }

 private:
  struct Slice {
    std::string text;
    std::vector<uint64_t> ends;  // `fields_` per row
    std::exception_ptr error;    // of the first bad row; the rows after it are left unparsed
  };

  void wait_for_tasks() noexcept {
    for (core::TaskFuture<void>& task : tasks_) task.wait();
  }

  // Appends one field of a row: `encode(text)` appends its text, or nothing is present.
  template <class Encode>
  static void add_field(Slice& slice, bool present, const Encode& encode) {
    if (present) encode(slice.text);
    slice.ends.push_back(slice.text.size() | (present ? kPresent : 0));
  }

  // `cells` is scratch for the declared values of the row.
  void parse_row(const FlushEdgeRow& row, Slice& slice,
                 std::vector<const core::Value*>& cells) const {
    const size_t declared = shape_.property_names.size();
    if (!row.payload) {
      slice.ends.insert(slice.ends.end(), fields_, slice.text.size());
      return;
    }
    core::EdgeWriteRecord record;
    try {
      record = core::EdgeWriteRecord::from_json(*row.payload);
    } catch (const core::JsonError& e) {
      throw StorageError::json(e);
    }
    const auto all_properties = [&](std::string& out) {
      encode_text(
          out, [&](std::string& o) { core::json::serialize_property_map(record.properties, o); },
          [] { return "edge overflow encode"; });
    };
    if (declared == 0) {
      // Every property overflows: the overflow object and the edge-point payload are one text,
      // and an edge without properties has no overflow but the payload "{}".
      const size_t before = slice.text.size();
      all_properties(slice.text);
      const size_t after = slice.text.size();
      if (record.properties.empty()) {
        slice.ends.push_back(before);
      } else {
        slice.ends.push_back(after | kPresent);
        slice.text.reserve(after + (after - before));  // the copy below reads the string itself
        slice.text.append(slice.text.data() + before, after - before);
      }
      slice.ends.push_back(slice.text.size() | kPresent);
      return;
    }
    cells.assign(declared, nullptr);
    core::PropertyMap overflow;
    for (const auto& [name, value] : record.properties) {
      const auto slot = std::find(shape_.property_names.begin(), shape_.property_names.end(), name);
      if (slot == shape_.property_names.end()) {
        overflow.emplace(name, value);
      } else {
        cells[static_cast<size_t>(slot - shape_.property_names.begin())] = &value;
      }
    }
    for (size_t p = 0; p < declared; ++p) {
      add_field(slice, cells[p] != nullptr, [&](std::string& out) {
        encode_text(
            out, [&](std::string& o) { cells[p]->serialize_json(o); },
            [&] { return fmt::format("edge property '{}' encode", shape_.property_names[p]); });
      });
    }
    add_field(slice, !overflow.empty(), [&](std::string& out) {
      encode_text(
          out, [&](std::string& o) { core::json::serialize_property_map(overflow, o); },
          [] { return "edge overflow encode"; });
    });
    add_field(slice, true, all_properties);
  }

  // Appends the texts of row `from` of the slice (parsed already) again, as the next row's.
  void repeat_row(Slice& slice, size_t from) const {
    const size_t first = from * fields_;
    const uint64_t begin = first == 0 ? 0 : slice.ends[first - 1] & ~kPresent;
    const uint64_t end = slice.ends[first + fields_ - 1] & ~kPresent;
    const uint64_t shift = slice.text.size() - begin;
    slice.text.reserve(slice.text.size() + (end - begin));  // the copy reads the string itself
    slice.text.append(slice.text.data() + begin, end - begin);
    for (size_t f = 0; f < fields_; ++f) slice.ends.push_back(slice.ends[first + f] + shift);
  }

  // Rows often share one payload block (an import pools its short records, so an edge type
  // with a few distinct property sets has a few blocks): a row whose block an earlier row of
  // the slice parsed takes that row's texts, which are the same bytes, instead of parsing it
  // again. A small table keyed by the block's address remembers the last row of each block.
  void parse_slice(size_t s) {
    Slice& slice = slices_[s];
    const size_t begin = s * kRowsPerSlice;
    const size_t end = std::min(rows_.size(), begin + kRowsPerSlice);
    slice.ends.reserve((end - begin) * fields_);
    std::vector<const core::Value*> cells;
    struct Seen {
      const char* block = nullptr;
      size_t row = 0;  // in the slice
    };
    std::array<Seen, kSeenSlots> seen{};
    uint64_t parsed = 0;
    try {
      for (size_t i = begin; i < end; ++i) {
        const FlushEdgeRow& row = rows_[i];
        if (!reuse_shared_payloads_ || !row.payload) {
          parsed += row.payload ? 1 : 0;
          parse_row(row, slice, cells);
          continue;
        }
        const char* block = row.payload.view().data();
        Seen& slot = seen[(reinterpret_cast<uintptr_t>(block) >> 4) % kSeenSlots];
        if (slot.block == block) {
          repeat_row(slice, slot.row);
          continue;
        }
        ++parsed;
        parse_row(row, slice, cells);
        slot = Seen{block, i - begin};
      }
    } catch (...) {
      slice.error = std::current_exception();
    }
    g_edge_payloads_parsed.fetch_add(parsed, std::memory_order_relaxed);
  }

  static constexpr size_t kSeenSlots = 64;

  std::span<const FlushEdgeRow> rows_;
  const EdgeTypeShape& shape_;
  size_t fields_;
  bool reuse_shared_payloads_;
  std::vector<Slice> slices_;
  std::vector<core::TaskFuture<void>> tasks_;
};

// How far ahead of the row it pushes the inverse walk asks for rows.
constexpr size_t kPrefetchRows = 16;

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

uint64_t edge_payloads_parsed() { return g_edge_payloads_parsed.load(std::memory_order_relaxed); }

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
  const std::optional<std::string> reuse = env("ZELKRA_FLUSH_SHARED_PAYLOADS");
  const bool reuse_shared_payloads = !(reuse && *reuse == "0");
  for (const auto& [edge_type, rows] : edges) {
    const EdgeTypeShape shape = shape_of(schema, edge_type);
    // Each payload is parsed once, in slices on the CPU pool, for both tables. The forward
    // table takes the rows as they come on a thread of its own, each slice as soon as it is
    // parsed, while this one orders them by (target, source) and writes the inverse table once
    // every slice is parsed. The future is waited for on every path (its destructor joins)
    // before the parsed columns go.
    ParsedEdgeColumns parsed(rows, shape, reuse_shared_payloads);
    std::future<EdgeSstSummary> forward = std::async(std::launch::async, [&] {
      sst::edges::EdgeSstWriter writer = table_writer(edge_type, shape, false, env);
      sst::edges::EdgeSstRecord item;
      for (size_t s = 0; s < parsed.slice_count(); ++s) {
        parsed.await_slice(s);
        const size_t end = std::min(rows.size(), (s + 1) * ParsedEdgeColumns::kRowsPerSlice);
        for (size_t i = s * ParsedEdgeColumns::kRowsPerSlice; i < end; ++i) {
          parsed.fill_record(i, false, item);
          writer.push_edge(item);
        }
      }
      return std::move(writer).finish();
    });
    std::optional<EdgeSstSummary> inverse;
    std::exception_ptr inverse_error;
    try {
      sst::edges::EdgeSstWriter writer = table_writer(edge_type, shape, true, env);
      InverseEdgeOrder order(rows, sort_budget_bytes, core::cpu_pool(),
                             core::cpu_pool().worker_count());
      std::vector<uint64_t> positions;
      sst::edges::EdgeSstRecord item;
      while (order.next(positions)) {
        parsed.await_all();
        for (size_t k = 0; k < positions.size(); ++k) {
          if (k + kPrefetchRows < positions.size()) {
            parsed.prefetch(positions[k + kPrefetchRows], 0);
          }
          if (k + kPrefetchRows / 2 < positions.size()) {
            parsed.prefetch(positions[k + kPrefetchRows / 2], 1);
          }
          parsed.fill_record(positions[k], true, item);
          writer.push_edge(item);
        }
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
