// The steps both DeltaRuns share (the vector one in vector_delta_run.h, the text one in
// text_delta_run.h; delta_run_frame.h runs them in order): the checks of the selection and its
// statistics, the binding of every source object, the producer/builder exchange with its
// outcome order, and the messages of all of these, which differ between the kinds only in
// their kind word.
//
// A DeltaRun reads its sources only to prove them intact and consistent with their version
// tables; the output's payloads are rebuilt from the nodes of the captured manifest and must
// reproduce the fingerprints of the winning version records.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/runtime/bounded_channel.h"
#include "zelkra/storage/object_store/store_handle.h"
#include "zelkra/storage/search/compaction/search_compaction_plan.h"

namespace zelkra::storage {
class RangeSource;
}

namespace zelkra::storage::compaction::delta_run {

enum class DeltaRunKind : uint8_t { Vector, Text };

// "vector" or "text".
const char* kind_word(DeltaRunKind kind);

// The object of `descriptor` pinned for ranged reads after its HEAD agreed with the
// descriptor (Corrupted at the path, "Search-LSM compaction source HEAD disagrees with
// descriptor (location={}, size={}, expected_size={})"). Store errors pass unchanged.
std::shared_ptr<RangeSource> head_segment_object(const catalog::SstDescriptor& descriptor,
                                                 const StoreHandle& store);

// The summed delta statistics of the plan's selected segments (Invariant on a non-delta
// segment or an overflow; an empty selection sums to zero).
catalog::SearchSegmentStats sum_delta_run_statistics(const PhysicalSearchLsmPlan& plan);

// Whole milliseconds since `start`, 0 for a clock that reads earlier.
uint64_t elapsed_millis(std::chrono::steady_clock::time_point start);

// "[00, 1f, ...]" and "0x1f".
std::string format_node_id(const core::NodeId& id);
std::string format_fingerprint(uint64_t fingerprint);

// The object key "sst/level1/{id:32 hex}-{vector-graph|text-index}-{index}.{vg6|ft4}".
std::string delta_run_object_key(DeltaRunKind kind, const core::Uuid& id,
                                 std::string_view index_name);

// The selected segments, which must pair one to one with the plan's descriptors.
std::vector<const catalog::SearchSegmentRef*> check_selection(DeltaRunKind kind,
                                                              const PhysicalSearchLsmPlan& plan);

// One source before its object is touched: a delta of the kind's format; its size is added to
// `input_bytes` (overflow checked).
void check_source(DeltaRunKind kind, const catalog::SearchSegmentRef& segment,
                  const catalog::SstDescriptor& descriptor, uint64_t& input_bytes);

// The selected segment references (from `first_selected`), paired with `descriptors`.
std::vector<const catalog::SearchSegmentRef*> selected_segments(const PhysicalSearchLsmPlan& plan);

// A source validation error as the run reports it: Corrupted at the descriptor's path with the
// inner error's display text.
core::StorageError source_invalid(const catalog::SstDescriptor& descriptor,
                                  const std::exception& inner);

// The sum of the descriptors' row counts must equal the version records of the sources.
void check_version_counts(DeltaRunKind kind, const PhysicalSearchLsmPlan& plan,
                          uint64_t version_records);

core::StorageError builder_stopped(DeltaRunKind kind, std::string_view what = "winners");

// Runs `build` on a thread of its own, which consumes the channel (capacity one message), and
// `produce` here, which feeds it. The builder gets its own thread rather than a pool worker:
// the producer blocks on a full channel, and a pool task that no worker has started would run
// only when someone waits for it, which the producer never does before closing the channel.
//
// Whatever ends `produce`, the sending end is closed before the builder is joined. Outcome, in
// order: a builder that failed with anything but a StorageError reports "{kind} DeltaRun
// builder panicked: {}"; a producer error is reported, except that a producer stopped by a
// failed builder reports the builder's own error (the cause, not its symptom); then the
// builder's error; then its result (none when it took no record).
template <class Message, class Result>
std::optional<Result> run_with_builder(
    DeltaRunKind kind, const std::function<void(core::BoundedChannel<Message>&)>& produce,
    const std::function<std::optional<Result>(core::BoundedChannel<Message>&)>& build) {
  core::BoundedChannel<Message> channel(1);
  std::optional<Result> result;
  std::exception_ptr builder_failure;
  std::thread builder([&] {
    try {
      result = build(channel);
    } catch (...) {
      builder_failure = std::current_exception();
    }
    channel.close_receive();
  });
  std::exception_ptr producer_failure;
  try {
    produce(channel);
  } catch (...) {
    producer_failure = std::current_exception();
  }
  channel.close_send();
  builder.join();

  bool builder_storage_error = false;
  if (builder_failure) {
    try {
      std::rethrow_exception(builder_failure);
    } catch (const core::StorageError&) {
      builder_storage_error = true;
    } catch (const std::exception& e) {
      throw core::StorageError::invariant(std::string(kind_word(kind)) +
                                          " DeltaRun builder panicked: " + e.what());
    } catch (...) {
      throw core::StorageError::invariant(std::string(kind_word(kind)) +
                                          " DeltaRun builder panicked: unknown failure");
    }
  }
  if (producer_failure) {
    bool stopped_by_builder = false;
    try {
      std::rethrow_exception(producer_failure);
    } catch (const core::StorageError& e) {
      stopped_by_builder = builder_storage_error &&
                           e.kind() == core::StorageError::Kind::Precondition &&
                           std::string_view(e.what()).find(" DeltaRun builder stopped before ") !=
                               std::string_view::npos;
    } catch (...) {
    }
    if (!stopped_by_builder) std::rethrow_exception(producer_failure);
  }
  if (builder_failure) std::rethrow_exception(builder_failure);
  return result;
}

}  // namespace zelkra::storage::compaction::delta_run
