#include "zelkra/storage/flush/node_table_build.h"

#include <arrow/buffer.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/ids/uuid.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/runtime/thread_pool.h"
#include "zelkra/storage/flush/per_label_stats.h"
#include "zelkra/storage/index/label/label_index_builder.h"
#include "zelkra/storage/index/node_locator_sidecar.h"
#include "zelkra/storage/index/property/composite_sidecar_build.h"
#include "zelkra/storage/index/property/equality_sidecar_build.h"
#include "zelkra/storage/index/property/index_scratch_plans.h"
#include "zelkra/storage/index/property/sidecar_scratch.h"
#include "zelkra/storage/index/property/unique_sidecar_build.h"
#include "zelkra/storage/sst/nodes/read/exact_node_record.h"
#include "zelkra/storage/sst/nodes/row_window_bounds.h"
#include "zelkra/storage/sst/nodes/write/node_sst_writer.h"
#include "zelkra/storage/sst/pages/node_property_limits.h"
#include "zelkra/storage/sst/pages/node_property_pages_writer.h"

namespace zelkra::storage::flush {

namespace {

using core::StorageError;
using Clock = std::chrono::steady_clock;

// Adds the time since construction to a report field, when there is a report.
class PhaseTimer {
 public:
  explicit PhaseTimer(double* seconds) : seconds_(seconds), start_(Clock::now()) {}
  ~PhaseTimer() {
    if (seconds_ != nullptr) {
      *seconds_ += std::chrono::duration<double>(Clock::now() - start_).count();
    }
  }
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;

 private:
  double* seconds_;
  Clock::time_point start_;
};

// The report field, or nowhere.
double* field(NodeTableBuildReport* report, double NodeTableBuildReport::*member) {
  return report != nullptr ? &(report->*member) : nullptr;
}

std::string node_object_name(const core::Uuid& id, std::string_view suffix) {
  return fmt::format("{}-nodes{}", sst_id_hex(id), suffix);
}

// The pages object must belong to the table it describes: same parent id, a row for every
// row of the table. Then names it and fills its descriptor.
FlushObject check_property_pages_binding(const NamespacePaths& paths, const core::Uuid& id,
                                         uint64_t table_rows,
                                         sst::pages::NodePropertyPagesOutput out,
                                         catalog::NodePropertyPagesDescriptor& descriptor) {
  if (out.parent_id != id.bytes || out.node_count != table_rows) {
    throw StorageError::invariant("node property pages are not bound to their Nodes SST");
  }
  return node_property_pages_object(paths, kFlushLevel, id, id, std::move(out), descriptor);
}

// The parsed payloads of one batch; a tombstone's slot stays empty.
class ParsedBatch {
 public:
  std::vector<std::optional<core::FlatNodeWriteRecord>> records;

  // The second half of the rows is parsed on a second thread.
  void parse(std::span<const FlushNodeRow> rows) {
    records.clear();
    records.resize(rows.size());
    const size_t half = rows.size() / 2;
    std::future<void> second = std::async(
        std::launch::async, [this, rows, half] { parse_range(rows, half, rows.size()); });
    parse_range(rows, 0, half);
    second.get();
  }

 private:
  void parse_range(std::span<const FlushNodeRow> rows, size_t begin, size_t end) {
    core::PropertyList scratch;
    for (size_t i = begin; i < end; ++i) {
      if (rows[i].payload) {
        records[i] = core::FlatNodeWriteRecord::from_json(*rows[i].payload, scratch);
      }
    }
  }
};

// A batch's property cells are encoded in this many slices on the CPU pool.
constexpr size_t kPageSlices = 8;
// A batch's exact records are compressed in this many slices on the CPU pool.
constexpr size_t kLocatorSlices = 8;

// ZELKRA_ROW_WINDOW_ROWS: the rows of a window of the stored value bounds; unset or not a
// positive number below 2^32 gives the default.
uint32_t window_rows(const core::EnvLookup& env) {
  const std::optional<std::string> text = env("ZELKRA_ROW_WINDOW_ROWS");
  if (!text || text->empty() || text->size() > 9 ||
      text->find_first_not_of("0123456789") != std::string::npos) {
    return sst::nodes::kRowWindowRows;
  }
  const auto rows = static_cast<uint32_t>(std::stoul(*text));
  return rows == 0 ? sst::nodes::kRowWindowRows : rows;
}

// Everything one walk over the rows feeds, created before the first row.
struct NodeTableBuilders {
  NodeTableBuilders(const core::Uuid& id, uint64_t rows, const catalog::Schema& schema,
                    const catalog::LabelDict& label_dict, const core::EnvLookup& env)
      : table(catalog::LabelDef{}, sst::nodes::NodeSstWriterOptions::for_table(rows),
              kNodeFlushBatchRows),
        unique(unique_index_entries(schema, label_dict, env)),
        equality(equality_index_properties(index_property_list(schema), env)),
        composite(composite_index_definitions(schema.indexes, env)),
        labels(sidecar_sorter(env)),
        locator(env),
        pages(sst::pages::NodePropertyLimits::from_env(env), id.bytes, env),
        write_bounds(env("ZELKRA_ROW_WINDOW_BOUNDS") != std::optional<std::string>("0")),
        bounds(window_rows(env)) {
    for (size_t s = 0; s < kPageSlices; ++s) slice_bounds.emplace_back(window_rows(env));
  }

  sst::nodes::NodeSstWriter table;
  UniqueSidecarPlan unique;
  EqualitySidecarPlan equality;
  CompositeSidecarPlan composite;
  ExternalPairSorter labels;
  NodeLocatorSidecarBuilder locator;
  // One encoder per slice of a batch: the exact records of a batch are compressed side by side.
  std::array<sst::nodes::ExactNodeRecordEncoder, kLocatorSlices> records;
  std::vector<std::string> encoded_records;  // of the batch being fed
  sst::pages::NodePropertyPagesWriter pages;
  std::vector<sst::pages::NodePropertyPagesWriter::EncodedRow> encoded_pages;  // of the batch
  PerLabelStatsBuilder stats;
  uint64_t next_ordinal = 0;
  // The row windows' value bounds, stored in the table's footer unless
  // ZELKRA_ROW_WINDOW_BOUNDS is exactly "0" (as tables written without them).
  bool write_bounds;
  sst::nodes::RowWindowBoundsBuilder bounds;
  std::vector<sst::nodes::RowWindowBoundsBuilder> slice_bounds;  // of one batch's page slices
};

// The exact records of one batch and their locator entries. They take the payload bytes as
// they are, not the parsed batch, so this runs on a thread of its own beside the parse and
// every other feed of the batch, and of the next batch; only the pushes keep the row order.
// Each record is compressed on its own (a fresh frame), so the slices give the bytes one
// encoder gives.
void feed_locator(NodeTableBuilders& b, std::span<const FlushNodeRow> rows,
                  NodeTableBuildReport* report) {
  PhaseTimer timer(field(report, &NodeTableBuildReport::locator_seconds));
  b.encoded_records.resize(rows.size());
  const size_t slice = (rows.size() + kLocatorSlices - 1) / kLocatorSlices;
  core::run_side_by_side(core::cpu_pool(), kLocatorSlices, 0, [&](size_t s) {
    const size_t end = std::min(rows.size(), (s + 1) * slice);
    for (size_t i = s * slice; i < end; ++i) {
      std::optional<std::string_view> payload;
      if (rows[i].payload) payload = *rows[i].payload;
      b.encoded_records[i] = b.records[s].encode(payload ? &*payload : nullptr, rows[i].lsn);
    }
  });
  for (size_t i = 0; i < rows.size(); ++i) b.locator.push(rows[i].id, b.encoded_records[i]);
  uint64_t raw_without_zstd = 0;
  for (sst::nodes::ExactNodeRecordEncoder& encoder : b.records) {
    raw_without_zstd += encoder.take_raw_without_zstd();
  }
  if (raw_without_zstd > 0) core::profile::record("ExactNodeRecord.raw_without_zstd", 0);
}

// The builders share nothing but the rows and the parsed batch, which they only read: the
// label scratch records with the statistics are fed on a thread of their own while this thread
// feeds the property side-cars' scratch records. The thread is joined before the batch is
// dropped, on failure too (the future's destructor waits).
void feed_batch(NodeTableBuilders& b, std::span<const FlushNodeRow> rows, const ParsedBatch& parsed,
                NodeTableBuildReport* report) {
  const auto& records = parsed.records;
  std::future<void> labels_and_stats = std::async(std::launch::async, [&] {
    {
      PhaseTimer timer(field(report, &NodeTableBuildReport::labels_seconds));
      for (size_t i = 0; i < rows.size(); ++i) {
        if (records[i]) push_label_scratch_records(b.labels, rows[i].id, records[i]->labels);
      }
    }
    PhaseTimer timer(field(report, &NodeTableBuildReport::stats_seconds));
    for (const auto& record : records) {
      if (record) b.stats.add_row(record->labels, record->properties);
    }
  });
  {
    PhaseTimer timer(field(report, &NodeTableBuildReport::indexes_seconds));
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!records[i]) continue;
      const core::FlatNodeWriteRecord& record = *records[i];
      push_unique_scratch_records(b.unique, rows[i].id, record.labels, record.properties);
      push_equality_scratch_records(b.equality, rows[i].id, record.properties);
      push_composite_scratch_records(b.composite, rows[i].id, record.properties);
    }
  }
  labels_and_stats.get();
}

// The table's rows of one batch. Encoding them as Parquet is the longest step of a batch, so
// this runs on a thread of its own that may still work on one batch while the next is parsed.
void feed_table(NodeTableBuilders& b, std::span<const FlushNodeRow> rows, const ParsedBatch& parsed,
                NodeTableBuildReport* report) {
  PhaseTimer timer(field(report, &NodeTableBuildReport::table_seconds));
  const auto& records = parsed.records;
  for (size_t i = 0; i < rows.size(); ++i) {
    const FlushNodeRow& row = rows[i];
    b.table.push_row(
        sst::nodes::NodeSstRow{row.payload, row.id, row.lsn, records[i] ? &*records[i] : nullptr});
  }
  b.table.write_batch();  // the parsed records die with this batch
  if (report != nullptr) report->batch_rows.push_back(rows.size());
}

// The property pages of one batch. A spill can cascade into a merge of many runs, so this runs
// on a thread of its own that may still work on one batch while the next batch is fed.
// The cells are checked and encoded in slices on the CPU pool, then pushed in row order.
void feed_pages(NodeTableBuilders& b, std::span<const FlushNodeRow> rows, const ParsedBatch& parsed,
                NodeTableBuildReport* report) {
  PhaseTimer timer(field(report, &NodeTableBuildReport::pages_seconds));
  static const core::PropertyList kNoProperties;
  using Writer = sst::pages::NodePropertyPagesWriter;
  std::vector<Writer::EncodedRow>& encoded = b.encoded_pages;
  encoded.resize(rows.size());
  const size_t slice = (rows.size() + kPageSlices - 1) / kPageSlices;
  // Each slice gathers the value bounds of its rows too; they are merged after.
  core::run_side_by_side(core::cpu_pool(), kPageSlices, 0, [&](size_t s) {
    const size_t end = std::min(rows.size(), (s + 1) * slice);
    for (size_t i = s * slice; i < end; ++i) {
      const auto& record = parsed.records[i];
      Writer::encode_row(record ? record->properties : kNoProperties, b.pages.limits(), encoded[i]);
      if (b.write_bounds && record) b.slice_bounds[s].add(b.next_ordinal + i, record->properties);
    }
  });
  if (b.write_bounds) {
    for (sst::nodes::RowWindowBoundsBuilder& part : b.slice_bounds) b.bounds.merge(part);
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    b.pages.push_encoded(rows[i].id, b.next_ordinal++, encoded[i]);
  }
}

template <class Descriptor>
void take_sidecars(SidecarBuildResult<Descriptor> built, std::vector<Descriptor>& descriptors,
                   FlushBuildOutput& out) {
  descriptors = std::move(built.descriptors);
  for (FlushObject& object : built.objects) out.side_objects.push_back(std::move(object));
  for (std::string& note : built.notes) out.sidecar_notes.push_back(std::move(note));
}

// The unique, equality and composite side-cars, in that order, from the plans the walk fed.
void build_property_sidecars(NodeTableBuilders& b, const NamespacePaths& paths,
                             const core::Uuid& id, const core::EnvLookup& env,
                             FlushBuildOutput& out) {
  catalog::SstDescriptor& d = out.descriptor;
  take_sidecars(build_unique_index_sidecar(std::move(b.unique), paths, kFlushLevel, id, env),
                d.unique_property_indices, out);
  take_sidecars(
      build_equality_index_sidecar(std::move(b.equality), paths, kFlushLevel, id, "", env),
      d.equality_property_indices, out);
  take_sidecars(
      build_composite_index_sidecar(std::move(b.composite), paths, kFlushLevel, id, "", env),
      d.composite_equality_indices, out);
}

}  // namespace

FlushBuildOutput build_node_table_output(const NamespacePaths& paths,
                                         std::span<const FlushNodeRow> rows,
                                         const catalog::Schema& schema,
                                         const catalog::LabelDict& label_dict,
                                         const core::EnvLookup& env, NodeTableBuildReport* report,
                                         const std::function<void()>& builders_made) {
  // The id binds the property pages while they are written, so it is drawn first.
  const core::Uuid id = core::Uuid::new_v7();
  NodeTableBuilders b(id, rows.size(), schema, label_dict, env);
  if (builders_made) builders_made();
  // Two parsed batches take turns: the table rows and the property pages of one are fed while
  // the next is parsed and fed to the rest. A batch's table rows and pages are done before the
  // batch after the next reuses its slot; the futures are declared after the slots, so they are
  // waited for before the slots are dropped, on failure too.
  ParsedBatch parsed[2];
  std::future<void> table_fed;
  std::future<void> pages_fed;
  // The exact records need no parse: one thread walks every batch for them from the start,
  // beside the walk below, and stops early when that walk fails.
  std::atomic<bool> walk_failed{false};
  std::future<void> locator_fed = std::async(std::launch::async, [&b, rows, report, &walk_failed] {
    for (size_t start = 0; start < rows.size() && !walk_failed.load();
         start += kNodeFlushBatchRows) {
      feed_locator(b, rows.subspan(start, std::min(kNodeFlushBatchRows, rows.size() - start)),
                   report);
    }
  });
  struct FailureFlag {
    std::atomic<bool>& failed;
    bool done = false;
    ~FailureFlag() {
      if (!done) failed.store(true);
    }
  } walk_guard{walk_failed};
  size_t slot = 0;
  for (size_t start = 0; start < rows.size(); start += kNodeFlushBatchRows, slot ^= 1) {
    const auto batch = rows.subspan(start, std::min(kNodeFlushBatchRows, rows.size() - start));
    {
      PhaseTimer timer(field(report, &NodeTableBuildReport::parse_seconds));
      parsed[slot].parse(batch);
    }
    // The pages and the table rows are the longest feeds: they start as soon as the batch is
    // parsed, beside the rest of its feeding and the parse of the next batch.
    if (pages_fed.valid()) pages_fed.get();
    pages_fed = std::async(std::launch::async, [&b, batch, &parsed = parsed[slot], report] {
      feed_pages(b, batch, parsed, report);
    });
    if (table_fed.valid()) table_fed.get();
    table_fed = std::async(std::launch::async, [&b, batch, &parsed = parsed[slot], report] {
      feed_table(b, batch, parsed, report);
    });
    feed_batch(b, batch, parsed[slot], report);
  }
  if (table_fed.valid()) table_fed.get();
  if (pages_fed.valid()) pages_fed.get();
  walk_guard.done = true;
  locator_fed.get();
  for (ParsedBatch& p : parsed) p.records.clear();
  // The property pages are sorted and assembled on a thread of their own while this one
  // finishes the table and the side-cars; the futures are declared after the builders, so they
  // are waited for before the builders are dropped, on failure too.
  std::future<sst::pages::NodePropertyPagesOutput> pages_done =
      std::async(std::launch::async, [&b, report] {
        PhaseTimer timer(field(report, &NodeTableBuildReport::pages_seconds));
        return std::move(b.pages).finish();
      });
  // The label index sorts and writes its records on a thread of its own too; it reads only the
  // label sorter, which nothing else touches after the walk.
  std::future<std::optional<BuiltLabelIndex>> labels_done =
      std::async(std::launch::async, [&b, &paths, &id, &env, report] {
        PhaseTimer timer(field(report, &NodeTableBuildReport::labels_seconds));
        return LabelIndexBuilder::build(std::move(b.labels), paths, kFlushLevel, id, env);
      });

  FlushBuildOutput out;
  catalog::SstDescriptor& d = out.descriptor;
  sst::nodes::NodeSstSummary summary;
  {
    PhaseTimer timer(field(report, &NodeTableBuildReport::table_seconds));
    if (b.write_bounds) {
      b.table.add_footer_metadata(std::string(sst::nodes::kRowWindowBoundsKey), b.bounds.encode());
    }
    summary = std::move(b.table).finish();
  }
  const std::string table_name = node_object_name(id, ".parquet");
  d.id = id;
  d.kind = catalog::SstKind::Nodes;
  d.level = kFlushLevel;
  d.path = level0_relative_path(table_name);
  d.size_bytes = static_cast<uint64_t>(summary.bytes->size());
  d.row_count = summary.row_count;
  d.min_key = summary.min_key.bytes;
  d.max_key = summary.max_key.bytes;
  d.min_lsn = summary.lsn_min;
  d.max_lsn = summary.lsn_max;
  d.schema_version_min = summary.schema_version_min;
  d.schema_version_max = summary.schema_version_max;
  d.kind_specific.variant = catalog::NodeTableStats{summary.tombstone_count};
  SpooledObject table_body;
  table_body.files.emplace_back(std::move(*summary.file));
  table_body.len = d.size_bytes;
  summary.bytes.reset();  // the upload streams the file; the mapping is not needed
  out.table = FlushObject{paths.sst_path(kFlushLevel, table_name), std::move(table_body)};
  if (summary.bloom) {
    const std::string name = node_object_name(id, "-.bloom");
    BloomSidecar bloom{paths.sst_path(kFlushLevel, name), summary.bloom->encode()};
    d.bloom = describe_bloom(level0_relative_path(name), bloom.bytes);
    out.bloom = std::move(bloom);
  }

  {
    PhaseTimer timer(field(report, &NodeTableBuildReport::indexes_seconds));
    build_property_sidecars(b, paths, id, env, out);
  }
  {
    if (std::optional<BuiltLabelIndex> labels = labels_done.get()) {
      d.label_index = std::move(labels->descriptor);
      std::vector<SpoolTempFile> files;
      files.push_back(std::move(labels->file));
      out.side_objects.push_back(
          FlushObject{std::move(labels->path), spooled_body(std::move(files), labels->length)});
    }
  }

  catalog::NodeLocatorDescriptor locator;
  {
    PhaseTimer timer(field(report, &NodeTableBuildReport::locator_seconds));
    NodeLocatorSidecarUpload upload =
        NodeLocatorSidecar::describe(paths, kFlushLevel, id, std::move(b.locator).finish());
    locator.path = std::move(upload.relative_key);
    locator.size_bytes = upload.size_bytes;
    locator.entry_count = upload.entry_count;
    out.side_objects.push_back(FlushObject{std::move(upload.path), std::move(upload.body)});
  }
  {
    catalog::NodePropertyPagesDescriptor pages;
    out.side_objects.push_back(
        check_property_pages_binding(paths, id, d.row_count, pages_done.get(), pages));
    locator.property_pages = std::move(pages);
  }
  d.node_locator = std::move(locator);
  {
    PhaseTimer timer(field(report, &NodeTableBuildReport::stats_seconds));
    d.per_label_property_stats = std::move(b.stats).finish(schema, label_dict);
  }
  d.created_at = core::UtcTimestamp::now();
  return out;
}

}  // namespace zelkra::storage::flush
