/*
 * Folds a strictly sorted record stream into posting blocks and one spool record per term.
 * consume() sends filter records to the intake and groups the rest by key and ordinal. Closing a
 * term runs from the inside out: finish_term() calls finish_document(), which queues the document
 * in block_, then flush_posting_block(), which writes to out_ and keeps a reference in
 * term_blocks_. The last term is still pending after the last record, so finish() must follow the
 * final consume().
 */
#include "zelkra/storage/search/text/segment/postings_region_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/index/spool_temp_file.h"
#include "zelkra/storage/search/text/segment/dictionary_blocks.h"

namespace zelkra::storage::text_v4 {

using core::StorageError;

namespace {

bool starts_with_filter_prefix(const std::string& key) {
  return key.size() >= kFilterKeyPrefix.size() &&
         std::string_view(key).substr(0, kFilterKeyPrefix.size()) == kFilterKeyPrefix;
}

}  // namespace

// The region begins wherever out stands at construction, so a header must be written before. Both
// files are held by reference and must outlive the writer.
PostingsRegionWriter::PostingsRegionWriter(SpoolTempFile& out, SpoolTempFile& term_spool,
                                           PostingsRegionSettings settings, FilterIntake filters)
    : out_(out),
      term_spool_(term_spool),
      settings_(settings),
      filters_(std::move(filters)),
      region_start_(out.position()) {}

void PostingsRegionWriter::consume(const SortRecord& record) {
  // Equal records are refused along with misordered ones. Grouping depends on this order: a term
  // whose records came back later would be written twice.
  if (previous_ && !(*previous_ < record)) {
    throw StorageError::invariant("final text v4 run is not strictly sorted");
  }
  previous_ = record;
  const bool filter_key = starts_with_filter_prefix(record.key);
  if (record.kind == SortRecord::Kind::NativeFilter) {
    if (keyspace_closed_ || !filter_key || !filters_.add) {
      throw StorageError::invariant("text v4 filter record appears outside the filter keyspace");
    }
    filters_.add(record);
    return;
  }
  if (filter_key) {
    throw StorageError::invariant("text v4 term collides with the reserved filter keyspace");
  }
  close_filter_keyspace();
  if (!term_ || *term_ != record.key) {
    finish_term();
    term_ = record.key;
  }
  switch (record.kind) {
    case SortRecord::Kind::TermChange:
      if (settings_.reconciled) {
        throw StorageError::invariant("text v4 reconciled run contains derived df events");
      }
      // document_ stays set from a term's first occurrence until finish_term(), since
      // add_occurrence() refills it at once, so it also tells whether an occurrence was seen.
      if (document_)
        throw StorageError::invariant("text v4 df event appeared after term occurrences");
      // finish_term() adds one to df for each posting, so accepting the +1 here as well would
      // count the same document twice.
      if (record.sign > 0) {
        throw StorageError::invariant("text v4 derived run carries an addition its postings imply");
      }
      if (__builtin_add_overflow(df_, static_cast<int64_t>(record.sign), &df_)) {
        throw StorageError::invariant("text v4 delta_df overflows");
      }
      return;
    case SortRecord::Kind::TermStatDelta:
      if (!settings_.reconciled) {
        throw StorageError::invariant("text v4 derived run contains explicit reconciled df");
      }
      // explicit_df_ rather than a nonzero df_ marks the record as seen, because a delta of 0 is
      // valid.
      if (document_ || explicit_df_) {
        throw StorageError::invariant("text v4 reconciled term has duplicate or late explicit df");
      }
      df_ = record.delta;
      explicit_df_ = true;
      return;
    case SortRecord::Kind::Occurrence:
      add_occurrence(record);
      return;
    case SortRecord::Kind::NativeFilter:
      return;  // handled above
  }
}

void PostingsRegionWriter::close_filter_keyspace() {
  if (keyspace_closed_) return;
  // Both consume() and finish() come through here, so the intake is told once, even for a stream
  // without terms.
  keyspace_closed_ = true;
  if (filters_.close) filters_.close();
}

void PostingsRegionWriter::add_occurrence(const SortRecord& record) {
  if (document_ && document_->ordinal != record.ordinal) finish_document();
  if (!document_) {
    document_ = PendingDocument{record.ordinal, record.document_length, {}};
  } else if (document_->document_length != record.document_length) {
    throw StorageError::invariant("text v4 occurrence document metadata is inconsistent");
  }
  auto& positions = document_->positions;
  if (!positions.empty() && positions.back() >= record.position) {
    throw StorageError::invariant("text v4 occurrence positions are not increasing");
  }
  // Tested before the push: 40 fixed bytes plus 4 for each position including the new one, or 4 *
  // n + 44. With a workspace of 4096, 1014 positions fit (4096 bytes) and the next is refused at
  // 4100.
  if (4 * static_cast<uint64_t>(positions.size()) + 44 > settings_.block_workspace) {
    throw StorageError::precondition(fmt::format(
        "one text v4 posting exceeds the {}-byte block workspace", settings_.block_workspace));
  }
  positions.push_back(record.position);
}

void PostingsRegionWriter::finish_document() {
  if (!document_) return;
  PendingDocument doc = std::move(*document_);
  document_.reset();
  if (doc.positions.empty()) throw StorageError::invariant("text v4 posting has no positions");
  // Charged by the list's capacity, which grows by doubling from 4 entries.
  const uint64_t capacity = std::max<uint64_t>(4, std::bit_ceil(doc.positions.size()));
  const uint64_t size = saturating_add(40, 4 * capacity);
  // A document that would overfill the block closes it first. An empty block takes the document
  // even if it is charged above the workspace: 1014 positions round up to 1024 and cost 4136 bytes
  // against 4096.
  if (!block_.empty() && (block_.size() >= settings_.posting_block_docs ||
                          saturating_add(block_estimate_, size) > settings_.block_workspace)) {
    flush_posting_block();
  }
  block_.push_back(std::move(doc));
  block_estimate_ = saturating_add(block_estimate_, size);
}

void PostingsRegionWriter::flush_posting_block() {
  if (block_.empty()) return;
  std::vector<Posting> postings;
  postings.reserve(block_.size());
  uint64_t max_tf = 0;
  uint64_t min_length = std::numeric_limits<uint32_t>::max();
  for (size_t i = 0; i < block_.size(); ++i) {
    const PendingDocument& d = block_[i];
    const auto& p = d.positions;
    // Positions must rise strictly and lie inside the document, so position 5 in a document of
    // length 2 fails. The search looks for a neighbouring pair that does not rise.
    bool ok = !p.empty() && p.size() <= d.document_length && p.back() < d.document_length &&
              std::adjacent_find(p.begin(), p.end(), std::greater_equal<>()) == p.end();
    if (i > 0 && d.ordinal <= block_[i - 1].ordinal) ok = false;
    if (!ok) throw StorageError::invariant("text v4 posting block input is inconsistent");
    max_tf = std::max<uint64_t>(max_tf, p.size());
    min_length = std::min<uint64_t>(min_length, d.document_length);
    // Only the positions are moved out; the ordinal left in block_ is still compared on the next
    // pass. The list's size has to be read into max_tf before this.
    postings.push_back(Posting{d.ordinal, d.document_length, std::move(block_[i].positions)});
  }
  uint64_t raw_size = 4;
  for (const Posting& p : postings) raw_size += posting_raw_bytes(p.positions.size());
  if (raw_size > kBlockRawMax) {
    throw StorageError::invariant("text v4 posting block exceeds raw limit");
  }
  const std::string raw = encode_posting_block(postings);
  if (raw.size() > settings_.block_workspace) {
    throw StorageError::precondition("text v4 encoded posting block exceeds its workspace budget");
  }
  max_posting_block_bytes_ = std::max<uint64_t>(max_posting_block_bytes_, raw.size());
  PostingBlockRef ref;
  ref.block = write_block(out_, raw, settings_.zstd_level, "posting block");
  ref.first_ordinal = postings.front().ordinal;
  ref.last_ordinal = postings.back().ordinal;
  ref.posting_count = static_cast<uint32_t>(postings.size());
  ref.max_term_frequency = static_cast<uint32_t>(max_tf);
  ref.min_document_length = static_cast<uint32_t>(min_length);
  hasher_.add(ref);
  // Each reference is charged 64 bytes, so a 4096-byte workspace holds 64 blocks for one term and
  // the 65th is refused.
  term_blocks_bytes_ = saturating_add(term_blocks_bytes_, 64);
  if (term_blocks_bytes_ > settings_.block_workspace) {
    throw StorageError::precondition("one text v4 term has too many posting-block references");
  }
  term_blocks_.push_back(ref);
  posting_block_count_ = saturating_add(posting_block_count_, 1);
  block_.clear();
  block_estimate_ = 0;
}

void PostingsRegionWriter::finish_term() {
  if (!term_) return;
  std::string term = std::move(*term_);
  term_.reset();
  finish_document();
  flush_posting_block();
  uint64_t live_df = 0;
  for (const PostingBlockRef& ref : term_blocks_) {
    if (__builtin_add_overflow(live_df, uint64_t{ref.posting_count}, &live_df)) {
      throw StorageError::invariant("text v4 term live df overflows");
    }
  }
  // The range test precedes the cast, which would turn a count above INT64_MAX negative. One
  // removal and one posting give -1 + 1 = 0.
  if (!settings_.reconciled) {
    // Every live posting of a derived run is one version that adds the term.
    if (live_df > static_cast<uint64_t>(INT64_MAX) ||
        __builtin_add_overflow(df_, static_cast<int64_t>(live_df), &df_)) {
      throw StorageError::invariant("text v4 delta_df overflows");
    }
  } else {
    if (!explicit_df_) {
      throw StorageError::precondition(
          fmt::format("text v4 reconciled postings for term {} have no authenticated df", term));
    }
    // The bounds treat df as live_df less 0 to mutation_count removals. The 128-bit type lets the
    // lower bound go negative: live_df 2 with 5 mutations gives -3, where unsigned subtraction
    // would wrap.
    const __int128 low = static_cast<__int128>(live_df) - settings_.mutation_count;
    const __int128 high = live_df;
    if (df_ < low || df_ > high) {
      throw StorageError::precondition(
          fmt::format("text v4 reconciled df {} for term {} leaves feasible [{}, {}] bounds", df_,
                      term, static_cast<int64_t>(low), live_df));
    }
  }
  // A term without postings is still written when its df is not 0, and one with df 0 when it has
  // postings; both carry something the dictionary needs.
  if (df_ != 0 || live_df != 0) {
    const std::string entry = encode_term_entry({term, df_, live_df, std::move(term_blocks_)},
                                                "text v4 term spool entry");
    if (entry.size() > settings_.block_workspace) {
      throw StorageError::precondition(
          "one text v4 term directory entry exceeds its workspace budget");
    }
    term_spool_length_ =
        saturating_add(term_spool_length_, append_term_spool_record(term_spool_, entry));
    ++term_count_;
  }
  df_ = 0;
  explicit_df_ = false;
  // The move into the entry leaves this vector in an unspecified state, so clearing it is what
  // makes it empty for the next term and for the check in finish().
  term_blocks_.clear();
  term_blocks_bytes_ = 0;
}

PostingsRegionResult PostingsRegionWriter::finish() {
  close_filter_keyspace();
  finish_term();
  if (term_ || explicit_df_ || document_ || !block_.empty() || !term_blocks_.empty()) {
    throw StorageError::invariant("text v4 assembler retained unfinished state");
  }
  term_spool_.sync();
  if (term_spool_.file_length() != term_spool_length_) {
    throw StorageError::invariant("text v4 term spool length changed");
  }
  term_spool_.rewind();
  PostingsRegionResult result;
  result.region_start = region_start_;
  // Read after finish_term(), whose last flush may still have moved the output position.
  result.region_end = out_.position();
  result.posting_block_count = posting_block_count_;
  result.region_digest = hasher_.digest();
  result.max_posting_block_bytes = max_posting_block_bytes_;
  result.term_spool_length = term_spool_length_;
  result.term_count = term_count_;
  return result;
}

}  // namespace zelkra::storage::text_v4
