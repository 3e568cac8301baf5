/*
 * Reads rows of a node SST as whole row groups, by ordinal, by node id, or by a plan that skips
 * row groups and columns. The first three open a Parquet reader on metadata already held and
 * decode one row group at a time; for ordinals and ids, take_ranges then slices out the wanted
 * rows. Planned reads start with plan_read, whose result drives open_planned_reader for a table in
 * memory or a NodeSstStream for a stored one. Predicates only rule out row groups here; rows of a
 * kept group come back unfiltered.
 */
#include "zelkra/storage/sst/nodes/read/node_sst_reads.h"

#include <arrow/array.h>
#include <arrow/array/builder_primitive.h>
#include <arrow/buffer.h>
#include <arrow/io/caching.h>
#include <arrow/io/memory.h>
#include <arrow/record_batch.h>
#include <fmt/format.h>
#include <parquet/arrow/reader.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>
#include <parquet/statistics.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/cache/range_source_input_file.h"
#include "zelkra/storage/sst/nodes/arrow_check.h"
#include "zelkra/storage/sst/nodes/node_sst_schema.h"
#include "zelkra/storage/sst/nodes/read/node_sst_footer.h"
#include "zelkra/storage/sst/nodes/sketch/node_sst_stats.h"

namespace zelkra::storage::sst::nodes {

using core::StorageError;

namespace {

// A batch reader that keeps the Parquet reader it reads from alive.
class OwningBatchReader : public arrow::RecordBatchReader {
 public:
  OwningBatchReader(std::unique_ptr<parquet::arrow::FileReader> file,
                    std::unique_ptr<arrow::RecordBatchReader> inner)
      : file_(std::move(file)), inner_(std::move(inner)) {}
  std::shared_ptr<arrow::Schema> schema() const override { return inner_->schema(); }
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* batch) override {
    return inner_->ReadNext(batch);
  }

 private:
  // Declared before inner_, so it is destroyed after it: inner_ may still use the file while it is
  // torn down.
  std::unique_ptr<parquet::arrow::FileReader> file_;
  std::unique_ptr<arrow::RecordBatchReader> inner_;
};

std::unique_ptr<parquet::arrow::FileReader> reuse(const NodeSstInput& input) {
  return open_parquet_reader(input.file, input.metadata, "parquet metadata reuse: ");
}

RecordBatches read_group(parquet::arrow::FileReader& reader, int row_group,
                         const std::vector<int>* leaves, std::string_view build,
                         std::string_view read, std::string_view path) {
  auto batches = leaves ? check_arrow(reader.GetRecordBatchReader({row_group}, *leaves), build)
                        : check_arrow(reader.GetRecordBatchReader({row_group}), build);
  return read_all_batches(*batches, read, path);
}

// Running totals with one entry more than there are row groups: groups of 3, 5 and 2 rows give 0,
// 3, 8, 10. Group rg covers starts[rg] up to but not including starts[rg + 1], and the last entry
// is the file's row count, 0 when there are no groups.
std::vector<uint64_t> row_group_starts(const parquet::FileMetaData& metadata) {
  std::vector<uint64_t> starts(metadata.num_row_groups() + 1, 0);
  for (int rg = 0; rg < metadata.num_row_groups(); ++rg) {
    starts[rg + 1] = starts[rg] + static_cast<uint64_t>(metadata.RowGroup(rg)->num_rows());
  }
  return starts;
}

// Appends the slices of `batches` (rows [base, base + rows) of the file) that fall in the
// half-open ranges `wanted` (ascending, not overlapping), starting at *cursor.
void take_ranges(const RecordBatches& batches, uint64_t base,
                 const std::vector<std::pair<uint64_t, uint64_t>>& wanted, size_t& cursor,
                 RecordBatches& out) {
  for (const auto& batch : batches) {
    const uint64_t begin = base;
    const uint64_t end = base + static_cast<uint64_t>(batch->num_rows());
    base = end;
    while (cursor < wanted.size() && wanted[cursor].second <= begin) ++cursor;
    // The cursor stays on a range that runs past this batch, so the next batch can take the rest.
    // Wanted [3, 9) over two batches of 5 rows gives Slice(3, 2) and then Slice(0, 4).
    for (size_t i = cursor; i < wanted.size() && wanted[i].first < end; ++i) {
      const uint64_t from = std::max(begin, wanted[i].first);
      const uint64_t to = std::min(end, wanted[i].second);
      if (from < to) {
        out.push_back(
            batch->Slice(static_cast<int64_t>(from - begin), static_cast<int64_t>(to - from)));
      }
    }
  }
}

// Insertion sort for up to 20 values and std::sort beyond; both give ascending order and keep
// duplicates, which the caller removes.
void sort_small_first(std::vector<uint64_t>& v) {
  if (v.size() <= 20) {
    for (size_t i = 1; i < v.size(); ++i) {
      for (size_t j = i; j > 0 && v[j - 1] > v[j]; --j) std::swap(v[j - 1], v[j]);
    }
  } else {
    std::sort(v.begin(), v.end());
  }
}

}  // namespace

NodeSstInput NodeSstInput::in_memory(const InMemoryNodeSst& sst,
                                     std::shared_ptr<parquet::FileMetaData> metadata) {
  return {std::make_shared<arrow::io::BufferReader>(sst.bytes), std::move(metadata)};
}

RowGroupBatches read_row_groups(const NodeSstInput& input, std::span<const int> row_groups) {
  auto reader = reuse(input);
  RowGroupBatches out;
  for (int rg : row_groups) {
    out.emplace_back(
        rg, read_group(*reader, rg, nullptr, "parquet build: ", "parquet read: ", input.path));
  }
  return out;
}

// Cuts batches decoded across several row groups at the group borders, going by the footer's row
// counts. With groups of 3 and 4 rows and batches of 5 and 2, the first batch gives Slice(0, 3) to
// the first group and Slice(3, 2) to the second, which also gets the second batch. The batches
// must come in the order of row_groups.
RowGroupBatches split_row_groups(const parquet::FileMetaData& metadata,
                                 std::span<const int> row_groups, const RecordBatches& batches) {
  RowGroupBatches out;
  // Entries are made up front, so a group with no rows still has one, with an empty list.
  for (int rg : row_groups) out.emplace_back(rg, RecordBatches{});
  const auto declared = [&](size_t i) {
    return static_cast<uint64_t>(metadata.RowGroup(row_groups[i])->num_rows());
  };
  size_t current = 0;
  uint64_t left = row_groups.empty() ? 0 : declared(0);
  for (const auto& batch : batches) {
    uint64_t offset = 0;
    uint64_t batch_left = static_cast<uint64_t>(batch->num_rows());
    while (batch_left > 0) {
      // A loop, because several groups in a row may declare no rows.
      while (left == 0) {
        // Written as current + 1 so that an empty row_groups, where size() - 1 would wrap, also
        // throws here on the first row.
        if (current + 1 >= row_groups.size()) {
          throw StorageError::invariant(
              "row-group split: decoded more rows than the footer declares");
        }
        left = declared(++current);
      }
      const uint64_t m = std::min(batch_left, left);
      out[current].second.push_back(
          batch->Slice(static_cast<int64_t>(offset), static_cast<int64_t>(m)));
      offset += m;
      batch_left -= m;
      left -= m;
    }
  }
  // The groups after current got no rows, which is right only if the footer declares none for
  // them.
  bool complete = left == 0;
  for (size_t i = current + 1; complete && i < row_groups.size(); ++i) complete = declared(i) == 0;
  if (!row_groups.empty() && !complete) {
    throw StorageError::invariant("row-group split: decoded fewer rows than the footer declares");
  }
  return out;
}

// Turns ordinals, in any order and with repeats, into alternating runs of skipped and selected
// rows. For 10 rows and ordinals 7, 3, 4, 3 it gives skip 3, select 2, skip 2, select 1. Rows
// after the last selected one get no run, so the runs need not add up to total_rows.
RowSelection row_selection_from_ordinals(uint64_t total_rows, std::span<const uint64_t> ordinals) {
  std::vector<uint64_t> sorted(ordinals.begin(), ordinals.end());
  sort_small_first(sorted);
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  RowSelection selection;
  if (sorted.empty()) return selection;
  // After sorting, checking the largest ordinal covers the others.
  if (sorted.back() >= total_rows) {
    throw StorageError::invariant("node locator row ordinal exceeds SST");
  }
  uint64_t cursor = 0;
  size_t i = 0;
  while (i < sorted.size()) {
    const uint64_t d = sorted[i];
    uint64_t k = 1;
    while (i + k < sorted.size() && sorted[i + k] == d + k) ++k;
    if (cursor < d) selection.push_back({d - cursor, false});
    selection.push_back({k, true});
    cursor = d + k;
    i += k;
  }
  return selection;
}

// Rows come back in file order, once each, whatever the order or repeats in ordinals, so a caller
// that pairs rows with ordinals has to sort and deduplicate its own list.
RecordBatches read_rows_by_ordinal(const NodeSstInput& input, std::span<const uint64_t> ordinals) {
  const auto starts = row_group_starts(*input.metadata);
  const RowSelection selection = row_selection_from_ordinals(starts.back(), ordinals);
  std::vector<std::pair<uint64_t, uint64_t>> wanted;
  uint64_t at = 0;
  for (const auto& run : selection) {
    if (run.select) wanted.emplace_back(at, at + run.rows);
    at += run.rows;
  }
  RecordBatches out;
  if (wanted.empty()) return out;
  auto reader = reuse(input);
  size_t cursor = 0;
  for (int rg = 0; rg < input.metadata->num_row_groups(); ++rg) {
    const uint64_t begin = starts[rg];
    const uint64_t end = starts[rg + 1];
    // Ranges before cursor are used up; a row group that none of the remaining ones reaches is not
    // read at all.
    const bool touched =
        std::any_of(wanted.begin() + static_cast<std::ptrdiff_t>(cursor), wanted.end(),
                    [&](const auto& w) { return w.first < end && w.second > begin; });
    if (!touched) continue;
    // wanted counts rows from the start of the file, so the group's first row is passed as the
    // base. The slices share the batch's buffers and keep them in memory.
    take_ranges(read_group(*reader, rg, nullptr, "parquet ordinal batch build: ",
                           "parquet ordinal batch read: ", input.path),
                begin, wanted, cursor, out);
  }
  return out;
}

// Gives one non-null boolean per row, from the first column. An empty id set or a column of
// another width yields all false, not an error; a column that is not fixed-size binary, or a batch
// without columns, is a TypeError.
arrow::Result<std::shared_ptr<arrow::BooleanArray>> node_id_sparse_predicate(
    const arrow::RecordBatch& node_ids, const NodeIdSet& ids) {
  const auto* column =
      node_ids.num_columns() > 0
          ? dynamic_cast<const arrow::FixedSizeBinaryArray*>(node_ids.column(0).get())
          : nullptr;
  if (column == nullptr) {
    return arrow::Status::TypeError("node_id sparse predicate expected FixedSizeBinary(16)");
  }
  arrow::BooleanBuilder builder;
  ARROW_RETURN_NOT_OK(builder.Reserve(node_ids.num_rows()));
  // The width must be right before the memcpy below, which copies kNodeIdBytes from each value.
  const bool usable = column->byte_width() == kNodeIdBytes && !ids.empty();
  core::NodeId id;
  for (int64_t row = 0; row < node_ids.num_rows(); ++row) {
    bool in_set = false;
    if (usable) {
      std::memcpy(id.bytes.data(), column->GetValue(row), kNodeIdBytes);
      in_set = ids.contains(id);
    }
    // Does no capacity check; the Reserve above made the room.
    builder.UnsafeAppend(in_set);
  }
  std::shared_ptr<arrow::BooleanArray> out;
  ARROW_RETURN_NOT_OK(builder.Finish(&out));
  return out;
}

RecordBatches read_rows_by_node_ids(const NodeSstInput& input, std::span<const int> row_groups,
                                    const std::shared_ptr<const NodeIdSet>& ids) {
  constexpr std::string_view kBuild = "parquet sparse batch build: ";
  constexpr std::string_view kRead = "parquet sparse batch read: ";
  auto reader = reuse(input);
  const int leaf = find_leaf_named(*input.metadata->schema(), kNodeIdColumn);
  if (leaf < 0) throw StorageError::invariant("node_id column not in parquet schema");
  const std::vector<int> id_leaf{leaf};
  RecordBatches out;
  for (int rg : row_groups) {
    // The membership test reads the node_id column alone; the other columns only when it found
    // a row.
    std::vector<std::pair<uint64_t, uint64_t>> wanted;
    // Counts rows within this row group, across its batches, and restarts for the next group; that
    // is why take_ranges gets base 0 and a new cursor.
    uint64_t at = 0;
    for (const auto& batch : read_group(*reader, rg, &id_leaf, kBuild, kRead, input.path)) {
      const auto mask = check_arrow(node_id_sparse_predicate(*batch, *ids), kRead);
      for (int64_t row = 0; row < mask->length(); ++row, ++at) {
        if (!mask->Value(row)) continue;
        // Joins neighbours, so matches at rows 4, 5 and 9 become [4, 6) and [9, 10).
        if (!wanted.empty() && wanted.back().second == at) {
          ++wanted.back().second;
        } else {
          wanted.emplace_back(at, at + 1);
        }
      }
    }
    if (wanted.empty()) continue;
    size_t cursor = 0;
    take_ranges(read_group(*reader, rg, nullptr, kBuild, kRead, input.path), 0, wanted, cursor,
                out);
  }
  return out;
}

// Picks the row groups that no predicate rules out by statistics and, when columns are requested,
// the Parquet leaves to read. Leaves left unset in the plan mean no projection.
ReadPlan plan_read(const parquet::FileMetaData& metadata,
                   std::span<const catalog::PropertyDef> properties,
                   std::span<const PropertyPredicate> predicates,
                   const std::optional<std::vector<std::string>>& requested) {
  const parquet::SchemaDescriptor& schema = *metadata.schema();
  struct Resolved {
    const catalog::PropertyDef* def = nullptr;
    int leaf = -1;
  };
  const auto resolve = [&](const std::string& name) {
    Resolved r;
    for (const auto& def : properties) {
      if (def.name == name) {
        r.def = &def;
        break;
      }
    }
    if (r.def) r.leaf = find_leaf_under(schema, property_column_name(name));
    // Leaves def and leaf both set or both unset. A declared property whose column this file lacks
    // is then treated like an undeclared one: no statistics, and the overflow column is read for
    // it.
    if (r.leaf < 0) r.def = nullptr;
    return r;
  };

  ReadPlan plan;
  std::vector<Resolved> resolved;
  for (const auto& p : predicates) resolved.push_back(resolve(p.property));
  for (int rg = 0; rg < metadata.num_row_groups(); ++rg) {
    bool keep = true;
    for (size_t i = 0; keep && i < predicates.size(); ++i) {
      // Min and max stay unset when the column or its statistics are missing, and
      // may_match_statistics then decides without them.
      predicates::ColumnStatsSummary summary{predicates[i].property, {}, {}, 0};
      if (resolved[i].def) {
        const auto chunk = metadata.RowGroup(rg)->ColumnChunk(resolved[i].leaf);
        const auto stats = chunk->is_stats_set() ? chunk->statistics() : nullptr;
        if (stats) {
          if (stats->HasMinMax()) {
            summary.min = chunk_stat_bound(*stats, resolved[i].def->data_type.kind, false);
            summary.max = chunk_stat_bound(*stats, resolved[i].def->data_type.kind, true);
          }
          if (stats->HasNullCount())
            summary.null_count = static_cast<uint64_t>(stats->null_count());
        }
      }
      keep = predicates[i].may_match_statistics(summary);
    }
    if (keep) plan.row_groups.push_back(rg);
  }

  if (!requested) return plan;
  // A set, so a property that is both requested and tested by a predicate is read once, and the
  // leaves come out ascending.
  std::set<int> leaves;
  for (std::string_view fixed :
       {kNodeIdColumn, kTombstoneColumn, kLsnColumn, kSchemaVersionColumn, kLabelsColumn}) {
    const int leaf = find_leaf_under(schema, fixed);
    if (leaf >= 0) leaves.insert(leaf);
  }
  bool overflow = false;
  const auto add_property = [&](const std::string& name) {
    const Resolved r = resolve(name);
    if (r.def) {
      leaves.insert(r.leaf);
    } else {
      overflow = true;
    }
  };
  for (const auto& name : *requested) add_property(name);
  // The predicates' columns are read even if not requested, since rows of a kept group may still
  // fail the predicate and can only be tested on their values.
  for (const auto& p : predicates) add_property(p.property);
  if (overflow) {
    const int leaf = find_leaf_under(schema, kOverflowJsonColumn);
    if (leaf >= 0) leaves.insert(leaf);
  }
  plan.leaves = std::vector<int>(leaves.begin(), leaves.end());
  return plan;
}

std::unique_ptr<arrow::RecordBatchReader> open_planned_reader(
    const InMemoryNodeSst& sst, std::span<const PropertyPredicate> predicates,
    const std::optional<std::vector<std::string>>& requested) {
  auto reader = open_parquet_reader(std::make_shared<arrow::io::BufferReader>(sst.bytes), nullptr,
                                    "parquet open: ");
  const auto metadata = reader->parquet_reader()->metadata();
  const ReadPlan plan = plan_read(*metadata, sst.label.properties, predicates, requested);
  std::vector<int> row_groups = plan.row_groups;
  if (row_groups.size() == static_cast<size_t>(metadata->num_row_groups()) && !plan.leaves) {
    auto all = check_arrow(reader->GetRecordBatchReader(), "parquet build: ");
    return std::make_unique<OwningBatchReader>(std::move(reader), std::move(all));
  }
  // The call below needs an explicit leaf list; without a projection that is the full range of
  // leaf indices.
  std::vector<int> leaves = plan.leaves.value_or(std::vector<int>{});
  if (!plan.leaves) {
    for (int i = 0; i < metadata->num_columns(); ++i) leaves.push_back(i);
  }
  auto planned = check_arrow(reader->GetRecordBatchReader(row_groups, leaves), "parquet build: ");
  return std::make_unique<OwningBatchReader>(std::move(reader), std::move(planned));
}

RecordBatches read_planned(const InMemoryNodeSst& sst,
                           std::span<const PropertyPredicate> predicates,
                           const std::optional<std::vector<std::string>>& requested) {
  auto reader = open_planned_reader(sst, predicates, requested);
  return read_all_batches(*reader, "parquet read: ", "<in-memory>");
}

NodeSstStream::NodeSstStream(NodeSstFileReader reader,
                             std::shared_ptr<parquet::FileMetaData> metadata,
                             std::optional<std::vector<int>> leaves, std::vector<int> row_groups)
    : reader_(std::move(reader)),
      metadata_(std::move(metadata)),
      leaves_(std::move(leaves)),
      queue_(std::move(row_groups)) {}
NodeSstStream::~NodeSstStream() = default;
NodeSstStream::NodeSstStream(NodeSstStream&&) noexcept = default;
NodeSstStream& NodeSstStream::operator=(NodeSstStream&&) noexcept = default;

// Reads the next queued row group whole and returns a reader over the decoded batches, or null
// once the queue is used up. The Parquet file is opened on the first call that has a group to read
// and kept for the later ones.
std::shared_ptr<arrow::RecordBatchReader> NodeSstStream::next_row_group() {
  constexpr std::string_view kPrefix = "parquet ranged row group: ";
  if (next_ >= queue_.size()) return nullptr;
  // Advanced before the read, so after a failed read the next call goes on to the following row
  // group.
  const int rg = queue_[next_++];
  if (!parquet_) {
    parquet::ReaderProperties properties = node_sst_reader_properties();
    parquet::arrow::FileReaderBuilder builder;
    check_arrow(builder.Open(reader_.input_file(), properties, metadata_), kPrefix);
    builder.memory_pool(node_sst_memory_pool());
    parquet::ArrowReaderProperties arrow_properties;
    arrow_properties.set_batch_size(kReadBatchRows);
    // The projected column chunks of a row group are fetched together, as one batched range
    // read, and nothing between them is read.
    arrow_properties.set_pre_buffer(true);
    auto cache = arrow::io::CacheOptions::Defaults();
    cache.hole_size_limit = 0;
    arrow_properties.set_cache_options(cache);
    builder.properties(arrow_properties);
    parquet_ = check_arrow(builder.Build(), kPrefix);
  }
  std::vector<int> leaves;
  if (leaves_) {
    leaves = *leaves_;
  } else {
    for (int i = 0; i < metadata_->num_columns(); ++i) leaves.push_back(i);
  }
  auto reader = check_arrow(parquet_->GetRecordBatchReader({rg}, leaves), kPrefix);
  RecordBatches batches = read_all_batches(*reader, kPrefix, reader_.source()->location());
  // The schema is passed along because a row group may decode to no batches, which leaves nothing
  // to take it from.
  return check_arrow(arrow::RecordBatchReader::Make(std::move(batches), reader->schema()), kPrefix);
}

// Works in steps that each depend on the one before: HEAD check and pinning, footer metadata,
// schema check, then the plan. The planned row groups are read only as next_row_group is called. A
// storage failure while fetching the metadata keeps its type, unreadable Parquet is an invariant
// error, and a wrong schema is Corrupted.
NodeSstStream open_projected_stream(const std::shared_ptr<ObjectStore>& store,
                                    const ObjectPath& location, uint64_t expected_size,
                                    const catalog::LabelDef& label,
                                    std::span<const PropertyPredicate> predicates,
                                    const std::optional<std::vector<std::string>>& requested,
                                    std::optional<std::shared_ptr<ImmutableRangeCache>> cache) {
  auto source = head_and_check(store, location, expected_size, std::move(cache));
  const NodeSstFileReader unloaded(source, expected_size);
  const auto open_failure = [&](const arrow::Status& status) {
    return StorageError::invariant(
        fmt::format("parquet limited open async {}: {}", location.text(), status.ToString()));
  };
  auto metadata = unloaded.get_metadata();
  if (!metadata.ok()) {
    // A read failure of the store or the cache keeps its own error.
    if (auto error = storage_error_from_status(metadata.status())) throw *error;
    throw open_failure(metadata.status());
  }
  std::shared_ptr<arrow::Schema> stored;
  {
    parquet::arrow::FileReaderBuilder builder;
    arrow::Status status =
        builder.Open(unloaded.input_file(), node_sst_reader_properties(), *metadata);
    std::unique_ptr<parquet::arrow::FileReader> reader;
    if (status.ok()) {
      auto built = builder.Build();
      status = built.status();
      if (built.ok()) reader = std::move(*built);
    }
    if (status.ok()) status = reader->GetSchema(&stored);
    if (!status.ok()) throw open_failure(status);
  }
  // Has to come before plan_read, which finds columns by name and reads their statistics as the
  // declared types.
  if (!node_sst_schema_matches(*stored, *node_sst_schema(label.properties))) {
    throw StorageError::corrupted(location.text(),
                                  "node SST schema does not match the declared node schema");
  }
  ReadPlan plan = plan_read(**metadata, label.properties, predicates, requested);
  return NodeSstStream(NodeSstFileReader(source, expected_size, *metadata), std::move(*metadata),
                       std::move(plan.leaves), std::move(plan.row_groups));
}

}  // namespace zelkra::storage::sst::nodes
