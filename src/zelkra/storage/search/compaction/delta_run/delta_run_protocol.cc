/*
 * Guards around a DeltaRun's merge, shared by the vector and text kinds. The selection is paired
 * with the plan's descriptors, each source is judged from catalog data before its object is looked
 * up and pinned, and the row counts promised by the descriptors are compared with the version
 * records found. Nothing is remembered between calls; the running byte total belongs to the
 * caller. A plan that breaks its own rules gives an Invariant error, stored data that disagrees
 * with the catalog a Corrupted one, and a builder that quits early a Precondition one.
 */
#include "zelkra/storage/search/compaction/delta_run/delta_run_protocol.h"

#include <fmt/format.h>

#include "zelkra/storage/cache/pinned_object_range_source.h"
#include "zelkra/storage/index/paged_index_format.h"
#include "zelkra/storage/index/property/sidecar_object_names.h"
#include "zelkra/storage/object_store/object_store.h"
#include "zelkra/storage/object_store/object_store_error.h"

namespace zelkra::storage::compaction::delta_run {

using catalog::SearchSegmentStats;
using core::StorageError;

namespace {

std::string with_kind(DeltaRunKind kind, std::string_view rest) {
  return fmt::format("{} DeltaRun {}", kind_word(kind), rest);
}

// Returns true on success, the reverse of the builtin. On overflow out still receives the wrapped
// sum, so a caller must throw and not go on with it.
bool add_checked(int64_t a, int64_t b, int64_t& out) { return !__builtin_add_overflow(a, b, &out); }

// Null unless the value holds its signed alternative; this is how the summation tells a delta from
// an absolute count.
const int64_t* delta_of(const catalog::SearchStatValue& v) {
  return std::get_if<int64_t>(&v.value);
}

}  // namespace

const char* kind_word(DeltaRunKind kind) {
  return kind == DeltaRunKind::Vector ? "vector" : "text";
}

std::shared_ptr<RangeSource> head_segment_object(const catalog::SstDescriptor& descriptor,
                                                 const StoreHandle& store) {
  const ObjectPath key = store.paths.join({descriptor.path});
  ObjectMeta meta;
  try {
    meta = store.store->head(key);
  } catch (const ObjectStoreError& e) {
    throw StorageError::object_store(e);
  }
  // Checked before the object is opened, so one of another length is reported as such and not as a
  // decoding error later. The message still reads meta, which is moved away only at the return.
  if (meta.location.text() != key.text() || meta.size != descriptor.size_bytes) {
    throw StorageError::corrupted(
        std::string(key.text()),
        fmt::format("Search-LSM compaction source HEAD disagrees with descriptor (location={}, "
                    "size={}, expected_size={})",
                    meta.location.text(), meta.size, descriptor.size_bytes));
  }
  return PinnedObjectRangeSource::open(store.store, std::move(meta));
}

std::vector<const catalog::SearchSegmentRef*> selected_segments(const PhysicalSearchLsmPlan& plan) {
  std::vector<const catalog::SearchSegmentRef*> out;
  const auto& segments = plan.state.segments;
  // Equality passes and gives an empty selection: with 8 segments, 8 selects none and 9 throws.
  if (plan.first_selected > segments.size()) {
    throw StorageError::invariant("DeltaRun selection starts beyond its segments");
  }
  // The pointers lead into plan.state.segments, so the plan must outlive them and its segments
  // must not be changed meanwhile.
  for (size_t i = plan.first_selected; i < segments.size(); ++i) out.push_back(&segments[i]);
  return out;
}

SearchSegmentStats sum_delta_run_statistics(const PhysicalSearchLsmPlan& plan) {
  const auto selected = selected_segments(plan);
  if (plan.state.kind == catalog::SearchIndexKind::Text) {
    int64_t docs = 0;
    int64_t length = 0;
    uint64_t violations = 0;
    for (const catalog::SearchSegmentRef* s : selected) {
      const auto* text = std::get_if<catalog::TextSegmentStats>(&s->stats.variant);
      const int64_t* d = text ? delta_of(text->doc_count) : nullptr;
      const int64_t* l = text ? delta_of(text->total_len) : nullptr;
      if (!d || !l) throw StorageError::invariant("DeltaRun selected non-delta text statistics");
      if (!add_checked(docs, *d, docs)) {
        throw StorageError::invariant("DeltaRun text doc statistics overflow");
      }
      if (!add_checked(length, *l, length)) {
        throw StorageError::invariant("DeltaRun text length statistics overflow");
      }
      if (__builtin_add_overflow(violations, text->term_df_violation_count, &violations)) {
        throw StorageError::invariant("DeltaRun text violations overflow");
      }
    }
    return {catalog::TextSegmentStats{catalog::SearchStatValue::delta(docs),
                                      catalog::SearchStatValue::delta(length), violations}};
  }
  int64_t live = 0;
  for (const catalog::SearchSegmentRef* s : selected) {
    const auto* vector = std::get_if<catalog::VectorSegmentStats>(&s->stats.variant);
    const int64_t* d = vector ? delta_of(vector->live_count) : nullptr;
    if (!d) throw StorageError::invariant("DeltaRun selected non-delta vector statistics");
    if (!add_checked(live, *d, live)) {
      throw StorageError::invariant("DeltaRun vector statistics overflow");
    }
  }
  return {catalog::VectorSegmentStats{catalog::SearchStatValue::delta(live)}};
}

uint64_t elapsed_millis(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  // Returning here keeps a negative duration from becoming a huge unsigned number. The cast below
  // cuts off fractions, so 1.9 ms counts as 1.
  if (now <= start) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::string format_node_id(const core::NodeId& id) {
  return fmt::format("[{:02x}]", fmt::join(id.bytes, ", "));
}

std::string format_fingerprint(uint64_t fingerprint) { return fmt::format("0x{:x}", fingerprint); }

std::string delta_run_object_key(DeltaRunKind kind, const core::Uuid& id,
                                 std::string_view index_name) {
  const bool vector = kind == DeltaRunKind::Vector;
  const std::string name = fmt::format("{:02x}-{}-{}.{}", fmt::join(id.bytes, ""),
                                       vector ? "vector-graph" : "text-index",
                                       object_name_segment(index_name), vector ? "vg6" : "ft4");
  return paged_index::sst_object_key(1, name);
}

std::vector<const catalog::SearchSegmentRef*> check_selection(DeltaRunKind kind,
                                                              const PhysicalSearchLsmPlan& plan) {
  auto selected = selected_segments(plan);
  if (selected.size() != plan.descriptors.size()) {
    throw StorageError::invariant(with_kind(kind, "segment/descriptor cardinality differs"));
  }
  return selected;
}

void check_source(DeltaRunKind kind, const catalog::SearchSegmentRef& segment,
                  const catalog::SstDescriptor& descriptor, uint64_t& input_bytes) {
  const auto format = kind == DeltaRunKind::Vector ? catalog::SearchSegmentFormat::VectorV6
                                                   : catalog::SearchSegmentFormat::TextV4;
  // One refusal covers a wrong role and a wrong format, so a base segment in the right format is
  // also reported as a non-VG6 or non-FT4 delta source.
  if (segment.role != catalog::SearchSegmentRole::Delta || segment.format != format) {
    throw StorageError::invariant(with_kind(kind, kind == DeltaRunKind::Vector
                                                      ? "selected a non-VG6 delta source"
                                                      : "selected a non-FT4 delta source"));
  }
  if (__builtin_add_overflow(input_bytes, descriptor.size_bytes, &input_bytes)) {
    throw StorageError::invariant(with_kind(kind, "input bytes overflow"));
  }
}

// Returns the error for the caller to throw. The inner text is kept whole, so the detail of a
// wrapped invariant error begins with "invariant violation: ".
StorageError source_invalid(const catalog::SstDescriptor& descriptor, const std::exception& inner) {
  return StorageError::corrupted(descriptor.path, inner.what());
}

// Rows are counted before any reconciliation, so a node present in two sources counts twice:
// descriptors of 30 and 25 rows need 55 version records. A difference cannot be pinned on one
// source, hence the placeholder path.
void check_version_counts(DeltaRunKind kind, const PhysicalSearchLsmPlan& plan,
                          uint64_t version_records) {
  uint64_t rows = 0;
  for (const catalog::SstDescriptor& d : plan.descriptors) {
    if (__builtin_add_overflow(rows, d.row_count, &rows)) {
      throw StorageError::invariant(with_kind(kind, "descriptor rows overflow"));
    }
  }
  if (rows != version_records) {
    throw StorageError::corrupted(
        "<search-delta-version-tables>",
        fmt::format("{} source version counts disagree with descriptors", kind_word(kind)));
  }
}

// run_with_builder recognises this error by its Precondition kind and the words " DeltaRun builder
// stopped before ". Changing either here alone would let the producer's symptom hide the builder's
// real error.
StorageError builder_stopped(DeltaRunKind kind, std::string_view what) {
  return StorageError::precondition(
      with_kind(kind, fmt::format("builder stopped before consuming all {}", what)));
}

}  // namespace zelkra::storage::compaction::delta_run
