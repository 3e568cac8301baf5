/*
 * Takes node changes one at a time and spreads each over the inputs of a text segment build: a
 * version record, a document record when the node stays live, and sort records for tokens, filters
 * and term statistics. Ordinary mutations carry before and after images, from which the signed
 * totals are derived; a reconciled build is given its totals up front and receives winning
 * versions and term deltas through separate calls. The live count is the ordinal that ties these
 * outputs together, so it advances only once a document's records are buffered. Node ids must
 * strictly ascend, and any exception during a push blocks all later pushes.
 */
#include "zelkra/storage/search/text/segment/external_builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/text/segment/filter_accumulator.h"
#include "zelkra/storage/search/text/segment/filter_section.h"

namespace zelkra::storage::text_v4 {

using core::StorageError;
using search::SearchVersionOp;
using search::SearchVersionRecord;

namespace {

[[noreturn]] void builder_precondition(std::string message) {
  throw StorageError::precondition(std::move(message));
}
[[noreturn]] void builder_invariant(std::string message) {
  throw StorageError::invariant(std::move(message));
}

bool is_nil(const core::Uuid& id) {
  return std::all_of(id.bytes.begin(), id.bytes.end(), [](uint8_t b) { return b == 0; });
}

// The tokens of a payload without repeats, in byte order.
std::set<std::string_view> distinct_tokens(const TextV4Payload& payload) {
  // The views point into the payload's tokens, so the payload must outlive the set.
  return {payload.tokens.begin(), payload.tokens.end()};
}

// Checks every construction argument before any file is created.
void check_construction(const catalog::SearchLsmState& context, TextV4Generation& generation,
                        const TextV4ExternalLimits& limits, bool is_delta_run,
                        const std::optional<TextV4ReconciledStatistics>& reconciled) {
  limits.validate();
  if (reconciled && !is_delta_run) {
    builder_precondition("text v4 reconciled statistics are valid only for DeltaRun output");
  }
  if (context.kind != catalog::SearchIndexKind::Text || context.index_name.empty() ||
      is_nil(context.generation_id) || is_nil(generation.generation_id)) {
    builder_invariant("text v4 build context disagrees with text generation");
  }
  const auto& ranges = generation.event_ranges;
  // Ranges must be non-empty, in ascending order and disjoint, with `end` exclusive: 1 to 5
  // followed by 5 to 9 passes, while 1 to 5 followed by 4 to 9 fails. An empty list fails as well.
  bool ranges_ok = !ranges.empty();
  for (size_t i = 0; ranges_ok && i < ranges.size(); ++i) {
    if (ranges[i].start >= ranges[i].end) ranges_ok = false;
    if (i > 0 && ranges[i].start < ranges[i - 1].end) ranges_ok = false;
  }
  if (!ranges_ok) builder_invariant("search delta event ranges are empty, invalid, or overlapping");
  // Normalises the caller's generation in place, so the builder keeps the sorted names without
  // repeats. An empty name sorts first, which is why looking at the front is enough.
  auto& names = generation.complete_filter_properties;
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (!names.empty() && names.front().empty()) {
    builder_invariant("text v4 complete filter property is empty");
  }
}

// A version table spool whose table starts at offset 8, where it starts in the object.
search::SearchVersionWriter open_version_writer(const std::optional<std::filesystem::path>& dir) {
  SpoolTempFile file = open_text_v4_spool_file(dir);
  file.write_all(kMagic);
  return search::SearchVersionWriter::open(std::move(file));
}

}  // namespace

SpoolTempFile open_text_v4_spool_file(const std::optional<std::filesystem::path>& dir) {
  return dir ? SpoolTempFile::create_in(*dir) : SpoolTempFile::create_in(system_temp_dir());
}

// A delta run keeps the sign, because its figures are changes that may shrink the totals. A base
// segment stores absolute unsigned figures, so a negative one is refused before the cast could
// turn it into a huge count.
catalog::SearchSegmentStats text_v4_base_statistics(bool is_delta_run,
                                                    int64_t signed_document_count,
                                                    int64_t signed_total_length) {
  catalog::TextSegmentStats text;
  if (is_delta_run) {
    text.doc_count = catalog::SearchStatValue::delta(signed_document_count);
    text.total_len = catalog::SearchStatValue::delta(signed_total_length);
  } else {
    if (signed_document_count < 0) {
      builder_invariant("text v4 base document count is negative or exceeds u64");
    }
    if (signed_total_length < 0)
      builder_invariant("text v4 base total length is negative or exceeds u64");
    text.doc_count =
        catalog::SearchStatValue::absolute(static_cast<uint64_t>(signed_document_count));
    text.total_len = catalog::SearchStatValue::absolute(static_cast<uint64_t>(signed_total_length));
  }
  return catalog::SearchSegmentStats{text};
}

// The comma expression runs the argument checks before the first member is set. Members initialise
// in declaration order, so `build_context_` has to be declared ahead of the others: the checks
// rewrite `generation` before it is moved, and must finish before a spool file is opened.
// `limits_` likewise has to precede the spools that read it.
TextV4ExternalBuilder::TextV4ExternalBuilder(
    const catalog::SearchLsmState& build_context, TextV4Generation generation,
    TextV4ExternalLimits limits, bool is_delta_run,
    std::optional<TextV4ReconciledStatistics> reconciled_statistics)
    : build_context_((check_construction(build_context, generation, limits, is_delta_run,
                                         reconciled_statistics),
                      build_context)),
      generation_(std::move(generation)),
      limits_(std::move(limits)),
      reconciled_statistics_(reconciled_statistics),
      is_delta_run_(is_delta_run),
      version_writer_(open_version_writer(limits_.spool_dir)),
      documents_(open_text_v4_spool_file(limits_.spool_dir)),
      sort_buffer_(limits_.memory_budget_bytes, limits_.spool_dir) {
  // Reconciled records carry no before image to derive changes from, so the totals are taken from
  // the caller here and the record pushes leave them alone.
  if (reconciled_statistics_) {
    signed_document_count_ = reconciled_statistics_->document_delta;
    signed_total_length_ = reconciled_statistics_->total_length_delta;
  }
}

// Allows a record 64 bytes of workspace per byte of text, within half the memory budget. With a 64
// MiB budget the half is 32 MiB, so text up to 512 KiB passes and one byte more fails.
void TextV4ExternalBuilder::check_workspace(uint64_t text_bytes,
                                            std::string_view message_template) const {
  const uint64_t half = limits_.memory_budget_bytes / 2;
  // At 2^58 bytes the product with 64 would reach 2^64 and wrap to a small number, so such sizes
  // are refused first. A saturated sum from the callers is caught here too.
  if (text_bytes >= (uint64_t{1} << 58) || text_bytes * 64 > half) {
    builder_precondition(fmt::format(fmt::runtime(message_template), half));
  }
}

std::optional<TextV4Payload> TextV4ExternalBuilder::build_payload(
    const std::optional<TextV4PayloadSource>& source) {
  // An absent image stays absent, which the callers read as "no version on this side", unlike a
  // present payload without tokens.
  if (!source) return std::nullopt;
  TextV4Payload payload = text_v4_payload_from_properties(*source);
  validate_text_v4_payload(generation_.complete_filter_properties, &payload);
  return payload;
}

void TextV4ExternalBuilder::append_version(const SearchVersionRecord& record) {
  if (!version_writer_) builder_invariant("text v4 version writer is absent");
  search::search_delta::push_version_record(*version_writer_, record);
}

// Counts the capacity and not the length, since that is the memory the remembered term holds. The
// sort buffer is told of it on each add and check, because the term lives outside that buffer.
uint64_t TextV4ExternalBuilder::held_term_bytes() const {
  return last_term_statistic_ ? last_term_statistic_->capacity() : 0;
}

void TextV4ExternalBuilder::buffer(SortRecord record) {
  sort_buffer_.add(std::move(record), held_term_bytes());
}

void TextV4ExternalBuilder::memory_check() { sort_buffer_.check_memory(held_term_bytes()); }

// Must run exactly once per live version and before `live_count_` advances, so that the record's
// position in the document spool equals the ordinal used in its version and sort records.
uint32_t TextV4ExternalBuilder::add_live_document(const core::NodeId& node_id, uint64_t lsn,
                                                  uint64_t fingerprint,
                                                  const TextV4Payload& payload) {
  if (payload.tokens.size() > UINT32_MAX)
    builder_precondition("text v4 document length exceeds u32");
  const auto length = static_cast<uint32_t>(payload.tokens.size());
  documents_.append(DocumentRecord{node_id, lsn, fingerprint, length});
  return length;
}

// Called after a mutation's records are buffered, since term changes use the count before the
// increment as the mutation's ordinal.
void TextV4ExternalBuilder::count_mutation(uint64_t lsn) {
  if (mutation_count_ == UINT64_MAX) builder_invariant("text v4 mutation count overflows");
  ++mutation_count_;
  min_lsn_ = std::min(min_lsn_, lsn);
  max_lsn_ = std::max(max_lsn_, lsn);
}

// A failure can strike after some spools have taken their share of the mutation and others have
// not. There is no rollback, so the builder marks itself unusable and rethrows the original error.
void TextV4ExternalBuilder::push(const TextV4Mutation& mutation) {
  if (poisoned_)
    builder_precondition("text v4 external builder is poisoned by an earlier push failure");
  try {
    push_unpoisoned(mutation);
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

void TextV4ExternalBuilder::push(TextV4PreparedMutation mutation) {
  if (poisoned_)
    builder_precondition("text v4 external builder is poisoned by an earlier push failure");
  try {
    push_prepared_unpoisoned(std::move(mutation));
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

// Holds the checks shared by both mutation forms. The id is remembered even if the mutation later
// proves to change nothing, so pushing the same node again is still refused.
void TextV4ExternalBuilder::check_mutation(const core::NodeId& node_id, uint64_t lsn,
                                           bool has_before, bool has_after) {
  if (reconciled()) builder_precondition("text v4 reconciled DeltaRun requires push_reconciled");
  if (lsn == 0) builder_precondition("text v4 external mutation uses reserved LSN zero");
  if (last_node_id_ && !(node_id > *last_node_id_)) {
    builder_precondition("text v4 external builder requires strictly ascending NodeIds");
  }
  // A base segment has no earlier state to change, so it accepts only plain insertions: no before
  // image and one after image.
  if (!is_delta_run_ && (has_before || !has_after)) {
    builder_precondition("text v4 base requires before=None and one live after-image");
  }
  last_node_id_ = node_id;
}

void TextV4ExternalBuilder::push_unpoisoned(const TextV4Mutation& m) {
  check_mutation(m.node_id, m.lsn, m.before.has_value(), m.after.has_value());
  const uint64_t before_bytes = m.before ? m.before->text.size() : 0;
  const uint64_t after_bytes = m.after ? m.after->text.size() : 0;
  // Both images exist at the same time, so their sizes are judged together, and before either
  // payload is built.
  check_workspace(saturating_add(before_bytes, after_bytes),
                  "one text v4 mutation can require more than the {}-byte per-record workspace");
  const std::optional<TextV4Payload> before = build_payload(m.before);
  const std::optional<TextV4Payload> after = build_payload(m.after);
  push_payloads(m.node_id, m.lsn, before, after, std::nullopt);
}

// Differs from the other form in that the payloads arrive already built. Their text sizes come
// from the caller, the payloads are still validated against the generation's filter properties,
// and the supplied fingerprint is used without being computed again.
void TextV4ExternalBuilder::push_prepared_unpoisoned(TextV4PreparedMutation m) {
  check_mutation(m.node_id, m.lsn, m.before.has_value(), m.after.has_value());
  const uint64_t before_bytes = m.before ? m.before->text_bytes : 0;
  const uint64_t after_bytes = m.after ? m.after->text_bytes : 0;
  check_workspace(saturating_add(before_bytes, after_bytes),
                  "one text v4 mutation can require more than the {}-byte per-record workspace");
  std::optional<TextV4Payload> before;
  std::optional<TextV4Payload> after;
  if (m.before) {
    validate_text_v4_payload(generation_.complete_filter_properties, &m.before->payload);
    before = std::move(m.before->payload);
  }
  if (m.after) {
    validate_text_v4_payload(generation_.complete_filter_properties, &m.after->payload);
    after = std::move(m.after->payload);
  }
  push_payloads(m.node_id, m.lsn, before, after,
                m.after ? std::optional<uint64_t>(m.after->fingerprint) : std::nullopt);
}

// Both mutation forms meet here. A mutation with no images, or with equal ones, returns before
// touching any spool, so it adds no version and does not count as a mutation or widen the LSN
// range.
void TextV4ExternalBuilder::push_payloads(const core::NodeId& node_id, uint64_t lsn,
                                          const std::optional<TextV4Payload>& before,
                                          const std::optional<TextV4Payload>& after,
                                          std::optional<uint64_t> after_fingerprint) {
  if (!before && !after) return;
  if (before && after && text_v4_payloads_equal(*before, *after)) return;
  const uint64_t fingerprint =
      after ? (after_fingerprint ? *after_fingerprint : text_v4_payload_fingerprint(*after)) : 0;
  // The live record takes `live_count_` as its ordinal before the increment below, matching the
  // document about to be appended.
  append_version(after ? SearchVersionRecord::live(node_id, lsn, live_count_, fingerprint)
                       : SearchVersionRecord::suppress(node_id, lsn));
  if (before) {
    // Withdraws the old version from each of its terms once, however often the token occurred: a
    // before image with tokens a, b, a gives -1 for a and -1 for b.
    for (std::string_view token : distinct_tokens(*before)) {
      buffer(SortRecord::term_change(std::string(token), mutation_count_, -1));
    }
  }
  if (after) {
    // The new version's +1 for each of its distinct tokens is implied by its postings (the
    // postings pass adds live_df to a term's df), so it is not sorted.
    const uint32_t length = add_live_document(node_id, lsn, fingerprint, *after);
    // Repeats are kept here, unlike in the before image, because each position is a posting of its
    // own: tokens a, b, a give three records at positions 0, 1 and 2, each carrying length 3.
    for (uint32_t p = 0; p < length; ++p) {
      buffer(SortRecord::occurrence(after->tokens[p], live_count_, p, length));
    }
    for (const auto& [property, value] : after->native_filters) {
      buffer(SortRecord::native_filter(filter_sort_key(property, value), live_count_));
    }
    memory_check();
    if (live_count_ == UINT64_MAX) builder_invariant("text v4 live count overflows");
    // Advances only now, as the version, occurrence and filter records above all had to carry the
    // same ordinal.
    ++live_count_;
  } else {
    if (suppress_count_ == UINT64_MAX) builder_invariant("text v4 suppress count overflows");
    ++suppress_count_;
  }
  // An insertion gives 1 - 0 = +1, a replacement 1 - 1 = 0 and a deletion 0 - 1 = -1.
  const int64_t document_change = (after ? 1 : 0) - (before ? 1 : 0);
  if (__builtin_add_overflow(signed_document_count_, document_change, &signed_document_count_)) {
    builder_invariant("text v4 signed document count overflows");
  }
  // Worked out in 128 bits so that the unsigned sizes can be subtracted and the sum tested against
  // the 64-bit range before it is narrowed. Going from 10 tokens to 7 changes the total by -3.
  const __int128 length_change = static_cast<__int128>(after ? after->tokens.size() : 0) -
                                 static_cast<__int128>(before ? before->tokens.size() : 0);
  const __int128 total = static_cast<__int128>(signed_total_length_) + length_change;
  if (total < INT64_MIN || total > INT64_MAX)
    builder_invariant("text v4 signed total length overflows");
  signed_total_length_ = static_cast<int64_t>(total);
  count_mutation(lsn);
  memory_check();
}

// Shares the poison flag with the other pushes, so a failure in any of them stops this one as
// well.
void TextV4ExternalBuilder::push_reconciled(const TextV4ReconciledRecord& record) {
  if (poisoned_)
    builder_precondition("text v4 external builder is poisoned by an earlier push failure");
  try {
    push_reconciled_unpoisoned(record);
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

// Takes the winning version of a node after reconciliation. Term changes do not follow from it,
// since no before image is known; they arrive through push_term_delta.
void TextV4ExternalBuilder::push_reconciled_unpoisoned(const TextV4ReconciledRecord& r) {
  if (!reconciled())
    builder_precondition("push_reconciled requires a reconciled text v4 DeltaRun builder");
  if (r.lsn == 0) builder_precondition("text v4 reconciled version uses reserved LSN zero");
  if (last_node_id_ && !(r.node_id > *last_node_id_)) {
    builder_precondition("text v4 reconciled builder requires strictly ascending NodeIds");
  }
  std::optional<TextV4Payload> payload;
  if (r.payload) {
    check_workspace(r.payload->text.size(),
                    "one text v4 reconciled payload can require more than the {}-byte "
                    "per-record workspace");
    payload = build_payload(r.payload);
  }
  // Sorts out the four combinations of operation and payload. A suppress must have no payload and
  // must carry the fixed suppress fingerprint. A live version must have a payload, an ordinal
  // other than the reserved suppress value, and a fingerprint equal to the one computed from the
  // payload, which ties the supplied text to the version that won.
  const bool live = r.operation == SearchVersionOp::Live;
  if (!live && !payload) {
    if (r.fingerprint != search::kSuppressFingerprint) {
      builder_precondition("text v4 reconciled suppress fingerprint is not canonical");
    }
  } else if (live && !payload) {
    builder_precondition("text v4 reconciled live winner has no payload");
  } else if (!live) {
    builder_precondition("text v4 reconciled suppress winner carries a live payload");
  } else if (r.ordinal == search::kSuppressOrdinal) {
    builder_precondition("text v4 reconciled live record uses the suppress ordinal");
  } else if (text_v4_payload_fingerprint(*payload) != r.fingerprint) {
    builder_precondition("text v4 reconciled live payload fingerprint disagrees with its winner");
  }
  last_node_id_ = r.node_id;
  // The incoming ordinal was only checked; the new record is numbered by `live_count_`, because
  // ordinals count the live documents of this output.
  append_version(live ? SearchVersionRecord::live(r.node_id, r.lsn, live_count_, r.fingerprint)
                      : SearchVersionRecord::suppress(r.node_id, r.lsn));
  if (!live) {
    if (suppress_count_ == UINT64_MAX) builder_invariant("text v4 suppress count overflows");
    ++suppress_count_;
  } else {
    const uint32_t length = add_live_document(r.node_id, r.lsn, r.fingerprint, *payload);
    for (uint32_t p = 0; p < length; ++p) {
      buffer(SortRecord::occurrence(payload->tokens[p], live_count_, p, length));
    }
    for (const auto& [property, value] : payload->native_filters) {
      buffer(SortRecord::native_filter(filter_sort_key(property, value), live_count_));
    }
    memory_check();
    if (live_count_ == UINT64_MAX) builder_invariant("text v4 live count overflows");
    ++live_count_;
    // Sums the lengths of the live documents themselves, separately from the signed total length,
    // which holds a change given at construction.
    if (__builtin_add_overflow(final_live_length_, uint64_t{length}, &final_live_length_)) {
      builder_invariant("text v4 final document length overflows");
    }
  }
  count_mutation(r.lsn);
  memory_check();
}

void TextV4ExternalBuilder::push_term_delta(std::string_view term, int64_t delta) {
  if (poisoned_)
    builder_precondition("text v4 external builder is poisoned by an earlier push failure");
  try {
    push_term_delta_unpoisoned(term, delta);
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

// Accepts one net change per term, in strictly increasing order, so a repeated term is refused and
// not added up. This order is independent of the node id order of the records.
void TextV4ExternalBuilder::push_term_delta_unpoisoned(std::string_view term, int64_t delta) {
  if (!reconciled()) {
    builder_precondition("push_term_delta requires a reconciled text v4 DeltaRun builder");
  }
  // Filter keys go through the same sort buffer as terms, so a term starting with the filter
  // prefix is refused, as is an empty one.
  if (term.empty() || (term.size() >= kFilterKeyPrefix.size() &&
                       term.substr(0, kFilterKeyPrefix.size()) == kFilterKeyPrefix)) {
    builder_precondition("text v4 reconciled term statistic has an invalid term");
  }
  if (last_term_statistic_ && !(*last_term_statistic_ < term)) {
    builder_precondition("text v4 reconciled term statistics must be strictly increasing");
  }
  buffer(SortRecord::term_stat_delta(std::string(term), delta));
  // Stored after buffering, so the add above was charged for the previous term. The check that
  // follows counts the new one.
  last_term_statistic_ = std::string(term);
  memory_check();
}

}  // namespace zelkra::storage::text_v4
