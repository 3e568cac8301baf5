/*
 * Builds a text v3 segment file from documents pushed in ascending id order. Each push writes the
 * document's record straight to the output and turns its tokens into occurrences, which are
 * buffered, sorted and spilled as runs whenever the memory budget would be passed. Runs are merged
 * pairwise by level as they arrive. finish merges what is left, assembles the term data, and
 * appends the footer and trailer. A push that throws poisons the builder, after which both further
 * pushes and finish are refused.
 */
#include "zelkra/storage/search/text/table/external_builder.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "zelkra/core/codec/little_endian.h"
#include "zelkra/core/errors/io_error.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/text/table/segment_assembly.h"
#include "zelkra/storage/search/text/table/segment_format.h"
#include "zelkra/storage/text/tokenizer.h"

namespace zelkra::storage::text_v3 {

using core::StorageError;

namespace {

// Adds with the accounting's overflow text.
uint64_t accounted_sum(uint64_t a, uint64_t b) {
  // Compares against the remaining room, so the test itself cannot wrap.
  if (a > kU64Max - b) fail_invariant("text occurrence buffer accounting overflows");
  return a + b;
}
uint64_t accounted_product(uint64_t a, uint64_t b) {
  // The zero test guards the division; a product with 0 is always in range.
  if (a != 0 && b > kU64Max / a) fail_invariant("text occurrence buffer accounting overflows");
  return a * b;
}

}  // namespace

TextV3ExternalBuilder::TextV3ExternalBuilder(uint64_t memory_budget,
                                             std::optional<std::filesystem::path> spool_dir)
    : memory_budget_(memory_budget),
      spool_dir_(std::move(spool_dir)),
      output_(new_spool(spool_dir_)) {
  if (memory_budget_ == 0) {
    throw StorageError::precondition(
        fmt::format("{} must be a positive number of bytes", kMemoryBudgetEnv));
  }
  // The magic takes the first 8 bytes and document records follow directly, a layout finish checks
  // by position.
  output_.write_all(kMagic);
  stats_.memory_budget = memory_budget_;
}

// Checks everything before writing, then appends 16 id bytes and a 4-byte token count. The count
// precedes the tokens in time, so callers must know it up front. An id equal to the previous one
// is refused too.
void TextV3ExternalBuilder::begin_document(const core::NodeId& id, uint64_t count) {
  if (last_node_id_ && !(last_node_id_->bytes < id.bytes)) {
    throw StorageError::precondition("text external builder requires strictly ascending NodeIds");
  }
  if (stats_.document_count == kU32Max) fail_invariant("text v3 document count exceeds u32");
  if (count > kU32Max) fail_invariant("text v3 document token count exceeds u32");
  if (stats_.total_tokens > kU64Max - count)
    fail_invariant("text v3 total token count overflows u64");
  std::string record(reinterpret_cast<const char*>(id.bytes.data()), 16);
  core::append_le(record, count, 4);
  output_.write_all(record);
}

// The document count advances only here, so during a push it is the ordinal of the current
// document, starting at 0. As ids ascend, the first one is the minimum and the latest the maximum.
void TextV3ExternalBuilder::end_document(const core::NodeId& id, uint64_t count, uint64_t emitted) {
  if (emitted != count)
    fail_invariant("streaming text tokenizer produced inconsistent token counts");
  ++stats_.document_count;
  stats_.total_tokens += count;
  if (!last_node_id_) stats_.min_node_id = id;
  stats_.max_node_id = id;
  last_node_id_ = id;
}

void TextV3ExternalBuilder::push_tokens(const core::NodeId& id,
                                        std::span<const std::string> tokens) {
  if (poisoned_) {
    throw StorageError::precondition(
        "text external builder is poisoned by an earlier push failure");
  }
  try {
    const uint64_t count = tokens.size();
    begin_document(id, count);
    const uint32_t ordinal = stats_.document_count;
    uint64_t position = 0;
    for (const std::string& token : tokens) {
      push_document(token, ordinal, position, static_cast<uint32_t>(count));
    }
    end_document(id, count, position);
  } catch (...) {
    // The document record may already be in the output and some occurrences buffered or spilled.
    // None of that is rolled back, so the builder cannot go on. An id out of order poisons it as
    // well.
    poisoned_ = true;
    throw;
  }
}

namespace {

// Ignores the tokens: the first pass of push_text needs only the count that visit_tokens returns.
class TokenCounter final : public text::TokenSink {
 public:
  void token(std::string_view) override {}
};

// Hands every token to the builder as one occurrence of the document being pushed.
class OccurrenceEmitter final : public text::TokenSink {
 public:
  OccurrenceEmitter(TextV3ExternalBuilder& builder, uint32_t ordinal, uint32_t count)
      : builder_(builder), ordinal_(ordinal), count_(count) {}
  void token(std::string_view token) override {
    builder_.push_document(token, ordinal_, position, count_);
  }
  uint64_t position = 0;

 private:
  TextV3ExternalBuilder& builder_;
  uint32_t ordinal_;
  uint32_t count_;
};

}  // namespace

// Tokenizes twice, because the record with the token count is written before the first occurrence.
// This avoids holding all tokens at once, and end_document verifies that both passes agree.
void TextV3ExternalBuilder::push_text(const core::NodeId& id, std::string_view text) {
  if (poisoned_) {
    throw StorageError::precondition(
        "text external builder is poisoned by an earlier push failure");
  }
  try {
    std::string scratch;
    TokenCounter counter;
    const uint64_t count = text::visit_tokens(text, scratch, counter);
    begin_document(id, count);
    // The narrowing cannot lose bits, since begin_document has refused counts above 32 bits.
    OccurrenceEmitter emitter(*this, stats_.document_count, static_cast<uint32_t>(count));
    text::visit_tokens(text, scratch, emitter);
    end_document(id, count, emitter.position);
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

// Buffers one occurrence and advances position only on success, so the caller's final position
// equals the number of tokens emitted.
void TextV3ExternalBuilder::push_document(std::string_view term, uint32_t ordinal,
                                          uint64_t& position, uint32_t document_length) {
  if (position > kU32Max) fail_invariant("text v3 token position exceeds u32");
  const uint64_t storage = term.size();
  const uint64_t logical = accounted_sum(storage, kOccurrenceOverheadBytes);
  // An occurrence that fits the budget alone also fits after a spill, which leaves the buffer
  // empty. Without this check, spilling could not make room for it.
  if (logical > memory_budget_) {
    throw StorageError::precondition(
        fmt::format("one text occurrence requires {} logical bytes, exceeding {}={}", logical,
                    kMemoryBudgetEnv, memory_budget_));
  }
  // The buffer is accounted as if it grew one element at a time (its real growth is amortised):
  // the accounted capacity is the number of occurrences held.
  const uint64_t capacity_after = occurrences_.size() + 1;
  // Adds the overhead of all occurrences including the new one, the term bytes held and the new
  // term. Reaching the budget exactly is allowed; one byte more spills first.
  const uint64_t projected = accounted_sum(
      accounted_sum(accounted_product(capacity_after, kOccurrenceOverheadBytes), term_bytes_),
      storage);
  if (projected > memory_budget_) spill_occurrences();
  occurrences_.push_back(
      TextOccurrence{std::string(term), ordinal, static_cast<uint32_t>(position), document_length});
  term_bytes_ = accounted_sum(term_bytes_, storage);
  accounted_bytes_ =
      accounted_sum(accounted_product(occurrences_.size(), kOccurrenceOverheadBytes), term_bytes_);
  if (accounted_bytes_ > memory_budget_) {
    fail_invariant("text occurrence Vec capacity exceeded its configured logical memory budget");
  }
  stats_.peak_accounted_bytes = std::max(stats_.peak_accounted_bytes, accounted_bytes_);
  ++position;
}

void TextV3ExternalBuilder::spill_occurrences() {
  if (occurrences_.empty()) return;
  std::sort(occurrences_.begin(), occurrences_.end());
  // Sorting places equal tokens side by side, so comparing neighbours finds duplicates within this
  // spill.
  for (size_t i = 1; i < occurrences_.size(); ++i) {
    if (occurrences_[i - 1].same_token(occurrences_[i])) {
      fail_invariant("text tokenizer emitted a duplicate term/doc/position occurrence");
    }
  }
  std::vector<TextOccurrence> taken;
  taken.swap(occurrences_);
  term_bytes_ = 0;
  accounted_bytes_ = 0;
  OccurrenceRunWriter writer = OccurrenceRunWriter::create(spool_dir_);
  for (const TextOccurrence& o : taken) writer.write(o);
  // The occurrences are released before cascade, whose merges are given the whole memory budget.
  std::vector<TextOccurrence>().swap(taken);
  OccurrenceRun run = std::move(writer).finish();
  ++stats_.runs_spilled;
  stats_.spool_bytes += run.length;
  cascade(std::move(run));
}

// Works like adding one to a binary counter: a run at level n covers 2^n spills. After three
// spills levels 0 and 1 are full; the fourth merges with both in turn and settles at level 2, two
// merges in all.
void TextV3ExternalBuilder::cascade(OccurrenceRun run) {
  for (size_t level = 0;; ++level) {
    if (level == run_levels_.size()) run_levels_.emplace_back();
    if (!run_levels_[level]) {
      run_levels_[level] = std::move(run);
      return;
    }
    OccurrenceRun a = std::move(*run_levels_[level]);
    // Moving out of an optional leaves it engaged, so the level must be reset to read as empty.
    run_levels_[level].reset();
    run = merge_occurrence_runs(std::move(a), std::move(run), spool_dir_, memory_budget_);
    ++stats_.merges;
    stats_.spool_bytes += run.length;
  }
}

// Lowest level first: after five spills the result is true, false, true.
std::vector<bool> TextV3ExternalBuilder::occupied_levels() const {
  std::vector<bool> levels;
  for (const auto& level : run_levels_) levels.push_back(level.has_value());
  return levels;
}

std::optional<TextV3Object> TextV3ExternalBuilder::finish() && {
  if (poisoned_) throw StorageError::precondition("cannot finish a poisoned text external builder");
  // No documents means no object at all. Documents without any tokens still yield one, just with
  // no run to read.
  if (stats_.document_count == 0) return std::nullopt;
  spill_occurrences();
  std::optional<OccurrenceRun> final_run;
  // Goes from the lowest level up, so the smaller runs are combined before they meet the larger
  // ones. Five spills leave levels 0 and 2 and need one merge here.
  for (std::optional<OccurrenceRun>& level : run_levels_) {
    if (!level) continue;
    if (!final_run) {
      final_run = std::move(*level);
    } else {
      *final_run = merge_occurrence_runs(std::move(*final_run), std::move(*level), spool_dir_,
                                         memory_budget_);
      ++stats_.merges;
      stats_.spool_bytes += final_run->length;
    }
    level.reset();
  }
  // Up to here the output holds only the magic and one fixed-size record per document.
  if (output_.position() != 8 + kDocumentRecordBytes * stats_.document_count) {
    fail_invariant("text external builder document table position drifted");
  }
  // Declared outside the block because the footer needs it after the assembler is gone.
  std::optional<SparseDirectorySpool> sparse;
  {
    TextOutputAssembler assembler(output_, spool_dir_);
    if (final_run) check_final_run(assembler, *final_run, memory_budget_);
    final_run.reset();
    sparse = assemble_output(assembler);
    stats_.term_count = assembler.term_count;
    for (uint64_t bytes : {assembler.term_spool_length, sparse->length}) {
      if (stats_.spool_bytes > kU64Max - bytes)
        fail_invariant("text spool byte counter overflows u64");
      stats_.spool_bytes += bytes;
    }
  }
  const uint64_t footer_start = output_.position();
  copy_sparse_directory_spool(*sparse);
  Footer footer;
  footer.document_count = stats_.document_count;
  footer.total_tokens = stats_.total_tokens;
  footer.document_table_length = kDocumentRecordBytes * stats_.document_count;
  footer.term_count = stats_.term_count;
  footer.min_node_id = stats_.min_node_id;
  footer.max_node_id = stats_.max_node_id;
  // Counts and checksums the footer bytes as they pass through. The count must match how far the
  // output moved since footer_start.
  ChecksumCountingWriter writer(output_);
  encode_footer(writer, footer, *sparse);
  const uint64_t footer_length = writer.count();
  if (footer_length == 0 || footer_length > kFooterMax) {
    fail_invariant(fmt::format("text v3 footer length {} exceeds the format limit", footer_length));
  }
  if (output_.position() != footer_start + footer_length) {
    fail_invariant("text external builder footer position drifted");
  }
  // The trailer is the 8-byte footer length, the end magic and the 4-byte footer checksum. It goes
  // straight to the output, so neither the length nor the checksum covers it. Standing last, it
  // lets the footer be found from the end of the file.
  std::string trailer;
  core::append_le(trailer, footer_length, 8);
  trailer += kEndMagic;
  core::append_le(trailer, writer.crc32(), 4);
  output_.write_all(trailer);
  output_.sync();
  // fdatasync makes durable only what the kernel already has, so the spool's own sync must come
  // first.
  if (::fdatasync(output_.fd()) != 0) {
    throw StorageError::io(core::IoError::from_errno(errno, "text v3 segment"));
  }
  const uint64_t length = output_.position();
  if (length != output_.file_length())
    fail_invariant("text external artifact length changed before handoff");
  // The receiver gets the file positioned at its start.
  output_.rewind();
  return TextV3Object{std::move(output_), length, stats_};
}

}  // namespace zelkra::storage::text_v3
