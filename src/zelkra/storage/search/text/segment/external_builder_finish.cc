// TextV4ExternalBuilder::finish: the assembly of the segment object, region by region, in one
// forward pass over a new spool file.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "zelkra/core/errors/io_error.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/lsm/segment_digests.h"
#include "zelkra/storage/search/text/segment/dictionary_blocks.h"
#include "zelkra/storage/search/text/segment/external_builder.h"
#include "zelkra/storage/search/text/segment/filter_accumulator.h"
#include "zelkra/storage/search/text/segment/object_tail.h"
#include "zelkra/storage/search/text/segment/postings_region_writer.h"

namespace zelkra::storage::text_v4 {

using core::StorageError;

namespace {

// Failures raised here mean that two parts of the assembly disagree with each other; input or
// limits that cannot be honoured raise a precondition error instead.
[[noreturn]] void assembly_fail(std::string message) {
  throw StorageError::invariant(std::move(message));
}

// Adds up the encoded footer size without encoding it, so that finish can refuse a large footer
// before any footer byte reaches the object. The two region references are the document table and
// the postings region.
uint64_t footer_encoded_size(const search::text_v4::Footer& f) {
  namespace wire = search::wire;
  const uint64_t size = 2 + wire::wire_binding_size(f.binding) + 16 + 2 * wire::kRegionRefBytes +
                        wire::dictionary_directory_size(f.dictionary) +
                        wire::filter_properties_size(f.filters);
  // This cap is fixed, whereas the workspace that finish compares the result with grows with the
  // memory budget; a footer has to pass both.
  if (size > search::text_v4::kFooterMaxBytes) {
    throw StorageError::precondition("text v4 footer size failed: the size limit has been reached");
  }
  return size;
}

}  // namespace

// Regions are written in file order, because each reference is taken from the output position and
// the footer, written last, has to hold them all. The sort buffer and the version writer are moved
// from on the way, so the builder cannot be finished twice.
std::optional<TextV4Artifact> TextV4ExternalBuilder::finish() && {
  if (poisoned_) {
    throw StorageError::precondition("cannot finish a poisoned text v4 external builder");
  }
  // Unchanged nodes are not counted, so a builder that took pushes can still end here, before any
  // output file is opened.
  if (mutation_count_ == 0) return std::nullopt;
  if (reconciled_statistics_) {
    // A live winner adds at most one document and a suppress removes at most one. The 128-bit type
    // lets the unsigned counts be negated and compared with a signed delta without wrapping: 1
    // live and 1 suppress winner allow -1 to 1.
    const __int128 delta = reconciled_statistics_->document_delta;
    if (delta < -static_cast<__int128>(suppress_count_) || delta > live_count_) {
      throw StorageError::precondition(fmt::format(
          "text v4 reconciled document delta {} leaves feasible [{}, {}] bounds for {} live and "
          "{} suppress winners",
          reconciled_statistics_->document_delta,
          suppress_count_ == 0 ? std::string("0") : "-" + std::to_string(suppress_count_),
          live_count_, live_count_, suppress_count_));
    }
    const int64_t length_delta = reconciled_statistics_->total_length_delta;
    // The sign is tested first because a negative delta cast to unsigned would become huge and be
    // refused. Negative length deltas have no bound here.
    if (length_delta > 0 && static_cast<uint64_t>(length_delta) > final_live_length_) {
      throw StorageError::precondition(
          fmt::format("text v4 reconciled total-length delta {} exceeds final live length {}",
                      length_delta, final_live_length_));
    }
  }
  const uint64_t budget = limits_.memory_budget_bytes;
  // At a budget of 262144 the workspace and the resident share are both 32768; the 4096 floor
  // takes effect only for budgets under 32768.
  const uint64_t workspace = std::max<uint64_t>(4096, budget / 8);
  const uint64_t resident = budget / 8;
  const int zstd_level = limits_.zstd_level;

  // Records kept in memory are held through the postings pass, whose own bound is 5B / 8 (a
  // resident directory, three blocks and the workspace): they may take the other 3B / 8.
  SortedRecords sorted = std::move(sort_buffer_).finish(budget / 8 * 3);
  // Read before the records are streamed, since streaming consumes them; the figure goes into the
  // peak of the postings pass below.
  const uint64_t held_records = sorted.resident_bytes();
  const SortBufferStats& front = sort_buffer_.stats();
  TextV4BuildStats stats;
  stats.memory_budget_bytes = budget;
  stats.peak_sort_buffer_bytes = front.peak_sort_buffer_bytes;
  stats.peak_logical_bytes = front.peak_logical_bytes;
  stats.spill_count = front.spill_count;
  stats.merge_count = front.merge_count;
  stats.run_bytes = front.run_bytes;

  if (!version_writer_) assembly_fail("text v4 version writer is absent");
  search::search_delta::WrittenVersionTable table =
      search::search_delta::write_version_table(std::move(*version_writer_));
  version_writer_.reset();

  SpoolTempFile out = open_text_v4_spool_file(limits_.spool_dir);
  out.write_all(kMagic);
  table.file.seek(table.ref.table_offset);
  // The reference is bound into the footer and the content digest, so the number of bytes copied
  // has to equal the length it states.
  if (copy_spool_to_writer(table.file, out) != table.ref.table_length) {
    assembly_fail("text v4 external version spool length changed");
  }
  const uint64_t n = live_count_;
  // Postings and filter records name documents by live ordinal, so the table needs exactly one
  // record for each live document.
  if (documents_.count() != n) assembly_fail("text v4 external document spool length changed");
  const search::RegionRef document_table = documents_.copy_into(out);

  const uint64_t region_start = out.position();
  // Dictionary blocks come after the posting blocks in the object, so term entries wait in this
  // spool until the postings region is closed.
  SpoolTempFile term_spool = open_text_v4_spool_file(limits_.spool_dir);
  FilterAccumulator filters(
      open_text_v4_spool_file(limits_.spool_dir),
      FilterLimits{n, workspace, resident, limits_.filter_distinct_value_cap});
  PostingsRegionSettings settings;
  settings.posting_block_docs = limits_.posting_block_docs;
  settings.zstd_level = zstd_level;
  settings.block_workspace = workspace;
  settings.mutation_count = mutation_count_;
  settings.reconciled = reconciled_statistics_.has_value();
  PostingsRegionWriter writer(out, term_spool, settings, filters.intake());
  // One pass over the sorted records serves both outputs: the writer puts postings into the object
  // and has the filter accumulator's intake for the native-filter records.
  std::move(sorted).stream([&](const SortRecord& record) { writer.consume(record); });
  const PostingsRegionResult region = writer.finish();
  // The accumulator is ended after the writer has finished, because the writer holds its intake
  // until then.
  FilterSpool filter_spool = std::move(filters).end_spool(generation_.complete_filter_properties);
  // The properties whose postings fit; a search filtering on another one checks the nodes.
  const std::vector<std::string> complete_filters = filter_spool.properties;
  stats.filter_properties_left_out = filter_spool.left_out_count;

  const uint64_t r1 = filter_spool.resident_estimate;
  stats.max_posting_block_bytes = region.max_posting_block_bytes;
  stats.run_bytes = saturating_add(stats.run_bytes,
                                   saturating_add(region.term_spool_length, filter_spool.length));
  stats.filter_spool_bytes = filter_spool.length;
  stats.filter_posting_count = filter_spool.records.size();
  stats.max_filter_posting_bytes = filter_spool.largest_posting;
  stats.peak_resident_directory_bytes = r1;
  // The saturating sums keep an overflow at the top of the range, where the budget check at the
  // end catches it, instead of wrapping to a small figure.
  stats.peak_logical_bytes =
      std::max({stats.peak_logical_bytes, saturating_add(filter_spool.largest_posting, r1),
                saturating_add(saturating_add(r1, held_records),
                               saturating_add(3 * region.max_posting_block_bytes, workspace))});

  if (out.position() != region.region_end || region_start != region.region_start) {
    assembly_fail("text v4 external postings region position drifted");
  }
  // Tested before the subtraction below, which is unsigned and would wrap to a huge length.
  if (region.region_end < region.region_start) {
    assembly_fail("text v4 postings region underflows");
  }
  const search::RegionRef postings{region_start, region.region_end - region_start,
                                   region.posting_block_count, region.region_digest};

  DictionaryBlocksResult dictionary =
      write_dictionary_blocks(out, term_spool, region.term_count, limits_.dictionary_block_terms,
                              zstd_level, workspace, resident);
  const uint64_t r2 = dictionary.resident_estimate;
  const uint64_t d = dictionary.max_dictionary_block_bytes;
  stats.max_dictionary_block_bytes = d;
  stats.peak_resident_directory_bytes =
      std::max(stats.peak_resident_directory_bytes, saturating_add(r1, r2));
  // The filter spool's estimate r1 still counts here, because its records stay in memory until the
  // filter postings are written.
  stats.peak_logical_bytes =
      std::max(stats.peak_logical_bytes, saturating_add(saturating_add(r1, r2), 3 * d));

  // The spool is moved into this call, which is why the property names were copied out of it
  // earlier; the segment reference needs them afterwards.
  FilterPostingsResult filter_section =
      write_filter_postings(out, std::move(filter_spool), complete_filters, n, budget, zstd_level);
  const uint64_t r3 = filter_section.resident_estimate;
  const uint64_t f = filter_section.largest_raw_posting;
  stats.max_filter_posting_bytes = std::max(stats.max_filter_posting_bytes, f);
  stats.peak_resident_directory_bytes =
      std::max(stats.peak_resident_directory_bytes, saturating_add(r2, r3));
  stats.peak_logical_bytes = std::max(
      stats.peak_logical_bytes, saturating_add(saturating_add(r1, r2), saturating_add(r3, 3 * f)));

  // Computed before the sparse dictionary and the filter directory are moved into the footer;
  // afterwards they could no longer be digested from here.
  const uint64_t content =
      content_digest(table.ref, signed_document_count_, signed_total_length_, document_table,
                     postings, dictionary.sparse_dictionary, filter_section.directory);
  catalog::SearchSegmentRef segment;
  // The caller names the segment through the generation it builds (the search flush passes the
  // id its catalog entry and object name use), so equal inputs give equal bytes.
  segment.sst_id = generation_.generation_id;
  segment.role =
      is_delta_run_ ? catalog::SearchSegmentRole::Delta : catalog::SearchSegmentRole::Base;
  segment.format = catalog::SearchSegmentFormat::TextV4;
  segment.payload = catalog::SearchSegmentPayload::Complete;
  segment.event_ranges = generation_.event_ranges;
  segment.min_lsn = min_lsn_;
  segment.max_lsn = max_lsn_;
  segment.mutation_count = mutation_count_;
  segment.live_payload_count = live_count_;
  segment.suppress_count = suppress_count_;
  segment.content_xxh3 = content;
  segment.complete_filter_properties = complete_filters;
  // For a base, a negative document count or total length is refused at this point; a DeltaRun
  // keeps both as signed deltas.
  segment.stats =
      text_v4_base_statistics(is_delta_run_, signed_document_count_, signed_total_length_);

  search::text_v4::Footer footer;
  footer.footer_version = 1;
  // The segment must be complete by now: the footer stores it, and a later change would make the
  // returned reference differ from the one in the object.
  footer.binding = search::bind_search_segment(build_context_, segment, table.ref);
  footer.base_doc_count = signed_document_count_;
  footer.base_total_len = signed_total_length_;
  footer.document_table = document_table;
  footer.postings_region = postings;
  footer.dictionary = std::move(dictionary.sparse_dictionary);
  footer.filters = std::move(filter_section.directory);
  const uint64_t footer_length = footer_encoded_size(footer);
  // With a budget of 262144 this allows a footer of up to 32768 bytes.
  if (footer_length > workspace) {
    throw StorageError::precondition(fmt::format(
        "text v4 footer requires {} bytes, above the configured footer workspace", footer_length));
  }
  stats.peak_logical_bytes = std::max(
      stats.peak_logical_bytes, saturating_add(stats.peak_resident_directory_bytes, footer_length));
  const uint64_t object_length = write_footer_and_trailer(out, footer, workspace);
  // The object is handed over for upload: its bytes reach stable storage first.
  if (::fsync(out.fd()) != 0) {
    throw StorageError::io(core::IoError::from_errno(errno, "fsync text v4 object"));
  }
  // The peak is the sum of the sizes recorded in each phase, not measured memory. Exceeding the
  // budget fails the build even though the object is already written.
  if (budget < stats.peak_logical_bytes) {
    assembly_fail("text v4 external peak accounting exceeds configured budget");
  }
  out.rewind();
  // The count is narrowed to 32 bits in the artifact. It is read from the footer because the
  // dictionary was moved there.
  if (footer.dictionary.size() > UINT32_MAX) {
    assembly_fail("text v4 dictionary block count exceeds u32");
  }
  TextV4Artifact artifact{std::move(segment), object_length,
                          table.ref,          static_cast<uint32_t>(footer.dictionary.size()),
                          std::move(out),     stats};
  return artifact;
}

}  // namespace zelkra::storage::text_v4
