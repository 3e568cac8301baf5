/*
 * Computes the byte range of a document record and decides whether one base segment can answer a
 * search alone. The decision is a chain of tests running from the catalog state through the
 * segment's reference to the opened footer, and the first that fails returns null. The result
 * points into the caller's view and lives no longer than its segment list.
 */
#include "zelkra/storage/search/text/segment/read/read_helpers.h"

#include "zelkra/core/errors/storage_error.h"

namespace zelkra::storage::text_v4 {

using core::StorageError;

// The ordinal is tested first, then each arithmetic step is checked for overflow. With 40-byte
// records, a table at 1000 and ordinal 4 give 1160 to 1200.
ByteRange check_document_ordinal(uint64_t table_offset, uint64_t record_count, uint64_t ordinal) {
  if (ordinal >= record_count)
    throw StorageError::invariant("text v4 document ordinal leaves table");
  uint64_t relative, start, end;
  if (__builtin_mul_overflow(ordinal, kDocumentRecordBytes, &relative) ||
      __builtin_add_overflow(table_offset, relative, &start) ||
      __builtin_add_overflow(start, kDocumentRecordBytes, &end)) {
    throw StorageError::invariant("text v4 document offset overflows");
  }
  return {start, end};
}

const ResolvedSegment* single_authoritative_base(const TextSearchView& view, uint64_t probe_count) {
  const catalog::SearchLsmState& state = view.state;
  if (probe_count != 0 || !state.proven_empty_event_ranges.empty() || state.segments.size() != 1 ||
      view.segments.size() != 1 || state.equal_lsn_conflict_count != 0) {
    return nullptr;
  }
  // The base must cover every event up to the next one to be assigned, and a frontier of 0 covers
  // none.
  if (!state.base_frontier || *state.base_frontier == 0 ||
      *state.base_frontier != state.next_event_seq) {
    return nullptr;
  }
  const ResolvedSegment& resolved = view.segments.front();
  const catalog::SearchSegmentRef& r = resolved.segment;
  const auto* text = std::get_if<catalog::TextSegmentStats>(&r.stats.variant);
  if (!text || text->term_df_violation_count != 0) return nullptr;
  const auto* doc_count = std::get_if<uint64_t>(&text->doc_count.value);
  const auto* total_len = std::get_if<uint64_t>(&text->total_len.value);
  if (!doc_count || !total_len) return nullptr;
  if (r.event_ranges.size() != 1 || r.event_ranges.front().start != 0 ||
      r.event_ranges.front().end != *state.base_frontier) {
    return nullptr;
  }
  if (r.role != catalog::SearchSegmentRole::Base ||
      r.format != catalog::SearchSegmentFormat::TextV4 || r.suppress_count != 0 ||
      r.equal_lsn_conflict_count != 0 || r.mutation_count != r.live_payload_count ||
      r.live_payload_count != *doc_count || *doc_count != view.doc_count ||
      *total_len != view.total_len) {
    return nullptr;
  }
  if (!resolved.opened) return nullptr;
  const Footer& footer = resolved.opened->footer;
  // The footer's counts are signed, so negatives are refused before the cast could turn them into
  // huge values.
  if (footer.document_table.count != *doc_count || footer.base_doc_count < 0 ||
      static_cast<uint64_t>(footer.base_doc_count) != *doc_count || footer.base_total_len < 0 ||
      static_cast<uint64_t>(footer.base_total_len) != *total_len) {
    return nullptr;
  }
  if (!(r == state.segments.front()) || !(r == footer.binding.segment)) return nullptr;
  return &resolved;
}

}  // namespace zelkra::storage::text_v4
