/*
 * Opens a segment in stages, each one working on what the stage before has checked: the trailer
 * gives the footer's length and CRC, the CRC admits the footer bytes to decoding, and the decoded
 * footer must then agree with the catalog and with its own offsets. check_footer_binding compares
 * the footer with a query's state and reference, while validate_layout looks only at the footer
 * and its offset. That split lets validate_opened_footer repeat just the binding for a later
 * query, with the digest stored at opening.
 */
#include "zelkra/storage/search/text/segment/read/segment_open.h"

#include <arrow/buffer.h>
#include <fmt/format.h>

#include <cstring>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/cache/range_source.h"
#include "zelkra/storage/search/lsm/segment_digests.h"
#include "zelkra/storage/search/text/segment/block_verification.h"
#include "zelkra/storage/search/text/segment/read/dictionary_cache_budget.h"

namespace zelkra::storage::text_v4 {

using core::StorageError;

namespace {

[[noreturn]] void open_fail(const char* message) { throw StorageError::invariant(message); }

// Offsets and lengths come straight from a decoded footer, so a sum may wrap. A wrapped end would
// be a small number that could pass the later comparisons with the footer's offset, hence the
// failure here.
uint64_t open_checked_add(uint64_t a, uint64_t b, const char* message) {
  uint64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) open_fail(message);
  return sum;
}

std::string_view buffer_view(const Bytes& bytes) {
  if (!bytes) return {};
  return {reinterpret_cast<const char*>(bytes->data()), static_cast<size_t>(bytes->size())};
}

// Shifts `width` bytes in from the highest down, least significant byte first in memory: for 2C 01
// and width 2, v becomes 0x01 and then 0x012C, which is 300. The cast to uint8_t keeps a byte of
// 0x80 or more from being sign-extended. The caller must have checked that `at + width` lies
// within the view.
uint64_t trailer_le(std::string_view b, size_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

}  // namespace

Trailer parse_trailer(std::string_view bytes) {
  if (bytes.size() != kTrailerBytes || bytes.substr(0, 8) != kTrailerMagic) {
    open_fail("text v4 trailer magic/length mismatch");
  }
  return {trailer_le(bytes, 8, 8), static_cast<uint32_t>(trailer_le(bytes, 16, 4))};
}

// Keeps the footer's order, because check_footer_binding compares the result as a whole with the
// reference's list: a name moved, added or dropped counts as a disagreement.
std::vector<std::string> filter_directory_property_names(
    const std::vector<search::FilterPropertyRef>& filters) {
  std::vector<std::string> names;
  names.reserve(filters.size());
  for (const auto& f : filters) names.push_back(f.property);
  return names;
}

void validate_filter_directory(const search::FilterPropertyRef& property, uint64_t document_count) {
  if (property.property.empty() || property.row_count != document_count) {
    open_fail("text v4 filter directory is inconsistent");
  }
  for (size_t i = 1; i < property.values.size(); ++i) {
    if (!(property.values[i - 1].value < property.values[i].value)) {
      open_fail("text v4 filter directory is inconsistent");
    }
  }
  // A dense posting takes one bit per document, rounded up to whole 64-bit words: 120 documents
  // need 1 + 1 words, so 16 bytes.
  const uint64_t dense_bytes = (document_count / 64 + (document_count % 64 != 0)) * 8;
  for (const search::FilterValueRef& v : property.values) {
    if (v.cardinality == 0 || v.cardinality > document_count) {
      open_fail("text v4 filter cardinality is inconsistent");
    }
    if (v.posting_kind == search::PostingKind::Dense) {
      if (v.block.raw_len != dense_bytes) {
        open_fail("text v4 dense filter posting length is inconsistent");
      }
    } else if (v.block.raw_len == 0 || v.block.raw_len / 10 > v.cardinality ||
               (v.block.raw_len / 10 == v.cardinality && v.block.raw_len % 10 != 0)) {
      // A sparse posting may take at most ten bytes per document. Dividing instead of computing 10
      // * cardinality avoids an overflow: with a cardinality of 3, a length of 30 passes, 31 fails
      // on the remainder and 40 on the quotient.
      open_fail("text v4 sparse filter posting length is inconsistent");
    }
    if (!block_within_wire_limits(v.block)) {
      open_fail("text v4 block reference exceeds wire limits");
    }
  }
}

void validate_layout(const Footer& footer, uint64_t footer_offset) {
  const search::SearchVersionTableRef& vt = footer.binding.version_table;
  const uint64_t version_end =
      open_checked_add(vt.table_offset, vt.table_length, "text v4 version range overflows");
  const search::RegionRef& documents = footer.document_table;
  uint64_t document_bytes;
  // The product is checked before it is compared, since with 40-byte records a count of 2^62 would
  // wrap to exactly 0.
  if (__builtin_mul_overflow(documents.count, kDocumentRecordBytes, &document_bytes)) {
    open_fail("text v4 document table length overflows");
  }
  if (documents.offset != version_end || documents.length != document_bytes ||
      documents.checksum == 0) {
    open_fail("text v4 document table reference is inconsistent");
  }
  const uint64_t document_end = open_checked_add(documents.offset, documents.length,
                                                 "text v4 document table range overflows");
  const search::RegionRef& postings = footer.postings_region;
  if (postings.offset != document_end || postings.checksum == 0) {
    open_fail("text v4 postings region reference is inconsistent");
  }
  const uint64_t postings_end =
      open_checked_add(postings.offset, postings.length, "text v4 postings region overflows");
  if (footer_offset < postings_end) open_fail("text v4 postings region overlaps footer");

  uint64_t position = postings_end;
  const search::DictionaryDirectoryEntry* previous = nullptr;
  for (const search::DictionaryDirectoryEntry& entry : footer.dictionary) {
    // Comparing the last term of one block with the first of the next keeps their term ranges
    // disjoint, so a term can belong to one block at most. Blocks a..c and c..f fail, as c would
    // fall into both.
    if (entry.term_count == 0 || entry.first_term.empty() || entry.first_term > entry.last_term ||
        (previous && !(previous->last_term < entry.first_term))) {
      open_fail("text v4 sparse dictionary is not strictly ordered");
    }
    // With block_end called first, a wrapping range is reported as an overflow and not as a broken
    // limit or a gap.
    const uint64_t end = block_end(entry.block);
    if (!block_within_wire_limits(entry.block)) {
      open_fail("text v4 block reference exceeds wire limits");
    }
    if (entry.block.offset != position || end > footer_offset) {
      open_fail("text v4 dictionary block ranges are not contiguous");
    }
    position = end;
    previous = &entry;
  }
  const std::string* previous_name = nullptr;
  for (const search::FilterPropertyRef& property : footer.filters) {
    if (property.property.empty() || (previous_name && !(*previous_name < property.property))) {
      open_fail("text v4 filter directory is not strictly ordered");
    }
    validate_filter_directory(property, documents.count);
    for (const search::FilterValueRef& v : property.values) {
      // `position` carries on from the last dictionary block and across properties; one without
      // values leaves it where it is.
      const uint64_t end = block_end(v.block);
      if (v.block.offset != position || end > footer_offset) {
        open_fail("text v4 filter posting block ranges are not contiguous");
      }
      position = end;
    }
    previous_name = &property.property;
  }
  if (position != footer_offset) open_fail("text v4 payload blocks do not end at footer");
}

namespace {

// The segment reference in the binding stays out of the digest, as that reference itself carries
// the digest.
uint64_t footer_content_digest(const Footer& footer) {
  return content_digest(footer.binding.version_table, footer.base_doc_count, footer.base_total_len,
                        footer.document_table, footer.postings_region, footer.dictionary,
                        footer.filters);
}

// Version, lineage, content digest and statistics against `segment`. The digest is computed
// into `digest` unless `known` holds it already.
void check_footer_binding(const Footer& footer, bool known, uint64_t& digest,
                          const catalog::SearchLsmState& state,
                          const catalog::SearchSegmentRef& segment) {
  if (footer.footer_version != 1 || state.kind != catalog::SearchIndexKind::Text) {
    open_fail("text v4 footer version/generation kind is unsupported");
  }
  search::search_delta::check_footer_lineage(footer.binding, state, segment);
  const search::SearchVersionTableRef& vt = footer.binding.version_table;
  // validate_layout starts its walk at whatever offset the version table has, so this is the check
  // that ties the walk to the front of the object.
  if (vt.table_offset != 8) open_fail("text v4 version table does not immediately follow magic");
  // `digest` is an out parameter: open_segment passes the segment's own field and so keeps the
  // value for later queries.
  if (!known) digest = footer_content_digest(footer);
  const bool base = segment.role == catalog::SearchSegmentRole::Base;
  // The sign has to be tested before the casts below, where -1 would turn into 2^64 - 1.
  if (base && footer.base_doc_count < 0) {
    open_fail("text v4 base document count is negative or exceeds u64");
  }
  if (base && footer.base_total_len < 0) {
    open_fail("text v4 base total length is negative or exceeds u64");
  }
  catalog::TextSegmentStats expected;
  if (base) {
    expected.doc_count =
        catalog::SearchStatValue::absolute(static_cast<uint64_t>(footer.base_doc_count));
    expected.total_len =
        catalog::SearchStatValue::absolute(static_cast<uint64_t>(footer.base_total_len));
  } else {
    expected.doc_count = catalog::SearchStatValue::delta(footer.base_doc_count);
    expected.total_len = catalog::SearchStatValue::delta(footer.base_total_len);
  }
  const uint64_t documents = footer.document_table.count;
  bool agrees =
      digest == segment.content_xxh3 && documents == segment.live_payload_count &&
      filter_directory_property_names(footer.filters) == segment.complete_filter_properties &&
      segment.stats == catalog::SearchSegmentStats{expected};
  // A base is tied more tightly than a delta: it suppresses nothing, and its mutations and its
  // document count both equal the number of document records.
  if (base) {
    agrees = agrees && segment.suppress_count == 0 && segment.mutation_count == documents &&
             static_cast<uint64_t>(footer.base_doc_count) == documents;
  }
  if (!agrees) open_fail("text v4 footer disagrees with segment statistics/content");
}

}  // namespace

void validate_footer(const Footer& footer, uint64_t footer_offset,
                     const catalog::SearchLsmState& state,
                     const catalog::SearchSegmentRef& segment) {
  uint64_t digest = 0;
  check_footer_binding(footer, false, digest, state, segment);
  validate_layout(footer, footer_offset);
}

void validate_opened_footer(const TextV4Segment& segment, const catalog::SearchLsmState& state,
                            const catalog::SearchSegmentRef& ref) {
  uint64_t digest = segment.content_digest;
  check_footer_binding(segment.footer, true, digest, state, ref);
}

// The budget is null when open_segment throws after creating the segment but before handing the
// budget over, as with a footer that fails its checks.
TextV4Segment::~TextV4Segment() {
  if (dictionary_cache.budget) dictionary_cache.budget->release(dictionary_cache.charged_bytes);
}

std::shared_ptr<TextV4Segment> open_segment(std::shared_ptr<RangeSource> source,
                                            uint64_t object_length,
                                            const catalog::SearchLsmState& state,
                                            const catalog::SearchSegmentRef& segment,
                                            std::shared_ptr<DictionaryCacheBudget> budget) {
  // Keeps the subtraction below from wrapping and the two probes from overlapping; the shortest
  // accepted length is 28.
  if (object_length < 8 + kTrailerBytes) open_fail("text v4 body is too short");
  const ByteRange probes[] = {{0, 8}, {object_length - kTrailerBytes, object_length}};
  const std::vector<Bytes> got = source->read_ranges(probes);
  if (got.size() != 2 || buffer_view(got[0]) != kMagic ||
      buffer_view(got[1]).size() != kTrailerBytes) {
    open_fail("text v4 magic/trailer range probes are malformed");
  }
  const Trailer trailer = parse_trailer(buffer_view(got[1]));
  // The length is bounded before anything is read by it, so a damaged trailer can't ask for an
  // arbitrarily large range.
  if (trailer.footer_length == 0 || trailer.footer_length > search::text_v4::kFooterMaxBytes) {
    open_fail("text v4 footer length is invalid");
  }
  const uint64_t footer_end = object_length - kTrailerBytes;
  if (trailer.footer_length > footer_end) open_fail("text v4 footer starts before object");
  const uint64_t footer_offset = footer_end - trailer.footer_length;
  const Bytes footer_bytes = source->read_range(footer_offset, footer_end);
  const std::string_view footer_view = buffer_view(footer_bytes);
  check_returned_length(footer_view.size(), trailer.footer_length, "footer");
  // The CRC covers the raw bytes, so decode_footer only sees a footer that matches its trailer.
  if (core::crc32(footer_view) != trailer.footer_crc32) {
    open_fail("text v4 footer checksum mismatch");
  }
  auto opened = std::make_shared<TextV4Segment>();
  opened->footer = search::text_v4::decode_footer(footer_view);
  check_footer_binding(opened->footer, false, opened->content_digest, state, segment);
  validate_layout(opened->footer, footer_offset);
  opened->source = std::move(source);
  opened->object_length = object_length;
  opened->footer_offset = footer_offset;
  opened->delta = segment.role == catalog::SearchSegmentRole::Delta;
  opened->dictionary_cache.budget = budget ? std::move(budget) : DictionaryCacheBudget::global();
  return opened;
}

}  // namespace zelkra::storage::text_v4
