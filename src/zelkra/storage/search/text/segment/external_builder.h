// TextV4ExternalBuilder: builds one text v4 segment ("ZELKFT04") from node versions pushed in
// strictly ascending NodeId order, inside a fixed memory budget B. Every push turns at once
// into bounded or durable state: a 40-byte document record per live document (spooled, with a
// running digest), a version record per counted mutation (the search version table writer),
// and small sort records (TermChange, Occurrence, NativeFilter, TermStatDelta) buffered and
// spilled as sorted runs before the buffer passes B / 2. `finish` streams the records in order
// (sorted in memory when nothing spilled and they fit in 3B / 8, else merged from the runs) and
// writes the object front to back into a new spool file: magic, version table, document table,
// posting blocks, dictionary blocks, filter posting blocks, footer and trailer.
//
// Modes, fixed at construction: base (`push`, live after-images only), delta (`push`, before
// and after images) and reconciled DeltaRun (`push_reconciled` and `push_term_delta`, winners
// and term statistics reconciled beforehand). A failed push poisons the builder: every later
// push and `finish` are refused. Spool files are anonymous, so a dropped or failed build
// leaves nothing behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/catalog/search_lsm_catalog.h"
#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/index/index_build_settings.h"
#include "zelkra/storage/search/lsm/version_table_writer.h"
#include "zelkra/storage/search/text/segment/document_table.h"
#include "zelkra/storage/search/text/segment/payload.h"
#include "zelkra/storage/search/text/segment/sort_buffer.h"

namespace zelkra::storage::text_v4 {

struct TextV4Generation {
  std::vector<catalog::SearchEventRange> event_ranges;
  std::vector<std::string> complete_filter_properties;  // sorted and deduplicated by the builder
  core::Uuid generation_id;
};

struct TextV4ReconciledStatistics {
  int64_t document_delta = 0;
  int64_t total_length_delta = 0;
};

struct TextV4Mutation {
  std::optional<TextV4PayloadSource> before;
  std::optional<TextV4PayloadSource> after;
  core::NodeId node_id;
  uint64_t lsn = 0;
};

// A mutation whose payloads its caller has already prepared (tokenised and fingerprinted).
struct TextV4PreparedMutation {
  std::optional<TextV4PreparedPayload> before;
  std::optional<TextV4PreparedPayload> after;
  core::NodeId node_id;
  uint64_t lsn = 0;
};

struct TextV4ReconciledRecord {
  search::SearchVersionOp operation = search::SearchVersionOp::Live;
  uint64_t ordinal = 0;  // the winner's live ordinal in its source; u64 max for a suppress
  core::NodeId node_id;
  uint64_t lsn = 0;
  uint64_t fingerprint = 0;
  std::optional<TextV4PayloadSource> payload;
};

struct TextV4BuildStats {
  uint64_t memory_budget_bytes = 0;
  uint64_t peak_sort_buffer_bytes = 0;
  uint64_t max_filter_posting_bytes = 0;
  uint64_t max_posting_block_bytes = 0;
  uint64_t max_dictionary_block_bytes = 0;
  uint64_t peak_resident_directory_bytes = 0;
  uint64_t peak_logical_bytes = 0;
  uint64_t spill_count = 0;
  uint64_t merge_count = 0;
  uint64_t run_bytes = 0;
  uint64_t filter_spool_bytes = 0;
  uint64_t filter_posting_count = 0;
  // Advertised filter properties left out of the segment: their postings did not fit.
  uint64_t filter_properties_left_out = 0;
};

struct TextV4Artifact {
  catalog::SearchSegmentRef segment;  // the segment statistics the footer binds
  uint64_t object_length = 0;
  search::SearchVersionTableRef version_table;
  uint32_t dictionary_block_count = 0;
  SpoolTempFile file;  // the finished object, positioned at offset 0
  TextV4BuildStats stats;
};

// An anonymous spool file in `dir`, or in the system temporary directory.
SpoolTempFile open_text_v4_spool_file(const std::optional<std::filesystem::path>& dir);

// The text statistics of a segment: absolute counts for a base (Invariant "text v4 base
// document count is negative or exceeds u64" / "text v4 base total length is negative or
// exceeds u64" when negative), deltas for a DeltaRun.
catalog::SearchSegmentStats text_v4_base_statistics(bool is_delta_run,
                                                    int64_t signed_document_count,
                                                    int64_t signed_total_length);

class TextV4ExternalBuilder {
 public:
  TextV4ExternalBuilder(const catalog::SearchLsmState& build_context, TextV4Generation generation,
                        TextV4ExternalLimits limits, bool is_delta_run,
                        std::optional<TextV4ReconciledStatistics> reconciled_statistics);

  // Base and delta mode.
  void push(const TextV4Mutation& mutation);
  // The same push over prepared payloads: the same checks, records and errors in the same
  // order, the payloads taken as they are.
  void push(TextV4PreparedMutation mutation);
  // Reconciled DeltaRun mode: one winner, live with its payload or a suppress.
  void push_reconciled(const TextV4ReconciledRecord& record);
  // Reconciled DeltaRun mode: the df change of one term, terms strictly ascending.
  void push_term_delta(std::string_view term, int64_t delta);

  // The finished segment, or none when no mutation was accepted. Consumes the builder.
  std::optional<TextV4Artifact> finish() &&;

  bool poisoned() const { return poisoned_; }
  uint64_t mutation_count() const { return mutation_count_; }
  uint64_t live_count() const { return live_count_; }
  uint64_t suppress_count() const { return suppress_count_; }
  const SortBuffer& sort_buffer() const { return sort_buffer_; }

 private:
  bool reconciled() const { return reconciled_statistics_.has_value(); }
  void check_workspace(uint64_t text_bytes, std::string_view message_template) const;
  std::optional<TextV4Payload> build_payload(const std::optional<TextV4PayloadSource>& source);
  void append_version(const search::SearchVersionRecord& record);
  void buffer(SortRecord record);
  void memory_check();
  uint64_t held_term_bytes() const;
  // The document record, occurrences and native-filter records of a live document.
  uint32_t add_live_document(const core::NodeId& node_id, uint64_t lsn, uint64_t fingerprint,
                             const TextV4Payload& payload);
  void push_unpoisoned(const TextV4Mutation& mutation);
  void push_prepared_unpoisoned(TextV4PreparedMutation mutation);
  // Push steps before the payloads are built: mode, LSN, order and base-image rules.
  void check_mutation(const core::NodeId& node_id, uint64_t lsn, bool has_before, bool has_after);
  // Push steps from the equality check on, over built and validated payloads.
  void push_payloads(const core::NodeId& node_id, uint64_t lsn,
                     const std::optional<TextV4Payload>& before,
                     const std::optional<TextV4Payload>& after,
                     std::optional<uint64_t> after_fingerprint);
  void push_reconciled_unpoisoned(const TextV4ReconciledRecord& record);
  void push_term_delta_unpoisoned(std::string_view term, int64_t delta);
  void count_mutation(uint64_t lsn);

  catalog::SearchLsmState build_context_;
  TextV4Generation generation_;
  TextV4ExternalLimits limits_;
  std::optional<TextV4ReconciledStatistics> reconciled_statistics_;
  bool is_delta_run_ = false;
  bool poisoned_ = false;
  std::optional<core::NodeId> last_node_id_;
  std::optional<std::string> last_term_statistic_;
  std::optional<search::SearchVersionWriter> version_writer_;
  DocumentTableSpool documents_;
  SortBuffer sort_buffer_;
  uint64_t mutation_count_ = 0;
  uint64_t live_count_ = 0;
  uint64_t suppress_count_ = 0;
  uint64_t min_lsn_ = UINT64_MAX;
  uint64_t max_lsn_ = 0;
  int64_t signed_document_count_ = 0;
  int64_t signed_total_length_ = 0;
  uint64_t final_live_length_ = 0;
};

}  // namespace zelkra::storage::text_v4
