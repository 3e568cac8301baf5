/*
 * Reads a text delta segment completely and compares its parts with one another before a merge may
 * use it. Documents are matched with the version table and the footer checksum, dictionary terms
 * with their posting blocks and the postings region record, and filter postings with the document
 * count. The steps run in a fixed order, since later ones look things up in structures that
 * earlier ones opened or scrubbed. The first disagreement throws, so a caller receives either a
 * fully read source or nothing.
 */
#include "zelkra/storage/search/compaction/delta_run/text_source_verification.h"

#include <arrow/buffer.h>
#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/cache/range_source.h"
#include "zelkra/storage/search/text/segment/block_verification.h"
#include "zelkra/storage/search/text/segment/read/dictionary_reader.h"
#include "zelkra/storage/search/text/segment/read/read_helpers.h"
#include "zelkra/storage/search/text/segment/segment_blocks.h"

namespace zelkra::storage::compaction {

using core::StorageError;
using search::SearchVersionRecord;

namespace {

// The view does not own its bytes, so the buffer must outlive it; a null buffer becomes an empty
// view, which the record length check then refuses.
std::string_view bytes_of(const Bytes& b) {
  return b ? std::string_view(reinterpret_cast<const char*>(b->data()), b->size())
           : std::string_view();
}

[[noreturn]] void fail(std::string message) { throw StorageError::invariant(std::move(message)); }

std::string read_checked_block(RangeSource& source, const search::BlockRef& block,
                               std::string_view label) {
  uint64_t end = 0;
  // The end is exclusive: offset 100 with 40 stored bytes reads from 100 to 140. Without the check
  // a wrapped end could fall before the offset.
  if (__builtin_add_overflow(block.offset, static_cast<uint64_t>(block.stored_len), &end)) {
    fail("text v4 block range overflows");
  }
  const Bytes stored = source.read_range(block.offset, end);
  return text_v4::verify_block(bytes_of(stored), block, label);
}

// Every document record in chunks of 512, against the version table and the footer's digest.
void verify_documents(RangeSource& source, const text_v4::Footer& footer,
                      const search::SearchVersionTable& table) {
  const search::RegionRef& documents = footer.document_table;
  // Runs over the raw records of all chunks in table order, because the footer holds one checksum
  // for the whole table.
  core::Xxh3Stream digest;
  uint64_t live_length = 0;
  // Kept outside the chunk loop so that the order is also compared across a chunk boundary; the
  // strict comparison refuses duplicates too.
  std::optional<core::NodeId> previous;
  // The last chunk may be shorter: 1200 documents are read as 512, 512 and 176.
  for (uint64_t first = 0; first < documents.count; first += kDocumentScrubChunk) {
    const uint64_t count = std::min(kDocumentScrubChunk, documents.count - first);
    std::vector<ByteRange> ranges;
    ranges.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
      ranges.push_back(
          text_v4::check_document_ordinal(documents.offset, documents.count, first + i));
    }
    const std::vector<Bytes> records = source.read_ranges(ranges);
    // The version comparison below indexes the decoded records up to count, so a short answer must
    // stop here.
    if (records.size() != count) fail("text v4 source returned wrong document scrub count");
    std::vector<text_v4::DocumentRecord> decoded;
    std::vector<core::NodeId> ids;
    decoded.reserve(count);
    ids.reserve(count);
    for (const Bytes& record : records) {
      const std::string_view bytes = bytes_of(record);
      // The exact length is needed before the fixed offsets below are read.
      if (bytes.size() != text_v4::kDocumentRecordBytes) {
        fail(fmt::format("text v4 {} range returned {} bytes, expected {}", "document record",
                         bytes.size(), text_v4::kDocumentRecordBytes));
      }
      digest.update(bytes);
      // The length 4 is given explicitly, because a view built from the literal alone would end at
      // its first zero byte and be empty.
      if (bytes.substr(36, 4) != std::string_view("\0\0\0\0", 4)) {
        fail("text v4 document record is malformed");
      }
      text_v4::DocumentRecord doc = text_v4::decode_document_record(bytes);
      if (doc.lsn == 0) fail("text v4 document record uses LSN zero");
      if (previous && !(doc.node_id > *previous))
        fail("text v4 document table is not NodeId-sorted");
      previous = doc.node_id;
      if (__builtin_add_overflow(live_length, static_cast<uint64_t>(doc.document_length),
                                 &live_length)) {
        fail("text v4 live total length overflows");
      }
      ids.push_back(doc.node_id);
      decoded.push_back(doc);
    }
    const auto versions = search::search_delta::read_version_pages(table, ids);
    for (uint64_t i = 0; i < count; ++i) {
      if (!versions[i]) fail("text v4 live document has no version-table record");
      const SearchVersionRecord& v = *versions[i];
      const text_v4::DocumentRecord& d = decoded[i];
      // A document's position must equal the ordinal in its version record: with first 512 and i
      // 3, that is 515.
      if (v.op != search::SearchVersionOp::Live || v.node_id != d.node_id || v.lsn != d.lsn ||
          v.payload_fingerprint != d.payload_fingerprint || v.payload_ordinal != first + i) {
        fail("text v4 live document disagrees with version table");
      }
    }
  }
  const uint64_t value = digest.digest();
  // A digest of 0 is compared as 1, so a table that hashes to 0 must be recorded with checksum 1.
  if ((value == 0 ? 1 : value) != documents.checksum)
    fail("text v4 document table checksum mismatch");
}

// The dictionary in footer order with every posting block of every term.
void verify_dictionary(RangeSource& source, const text_v4::TextV4Segment& segment) {
  text_v4::PostingsRegionHasher hasher;
  uint64_t metadata_records = 0;
  std::optional<std::string> previous_term;
  for (const search::DictionaryDirectoryEntry& entry : segment.footer.dictionary) {
    const text_v4::TextV4Segment::DictionaryBlock block =
        text_v4::read_dictionary_block(segment, entry);
    for (const text_v4::TermDirectoryEntry& term : *block) {
      if (previous_term && !(term.term > *previous_term))
        fail("text v4 terms are not globally sorted");
      previous_term = term.term;
      // Starts anew for each term, since ordinals ascend only within one term. If one block ends
      // at ordinal 40, the next must begin at 41 or later.
      std::optional<uint64_t> last_ordinal;
      for (const text_v4::PostingBlockRef& ref : term.posting_blocks) {
        const std::string raw = read_checked_block(source, ref.block, "posting block");
        const std::vector<text_v4::Posting> postings = text_v4::decode_posting_block(raw, ref);
        // Must come before front and back, which are undefined on an empty vector.
        if (postings.empty()) fail("text v4 posting block decodes to no postings");
        if (last_ordinal && !(*last_ordinal < postings.front().ordinal)) {
          fail("text v4 postings are not sorted across blocks");
        }
        last_ordinal = postings.back().ordinal;
      }
      // Hashes the block references in dictionary order, not the posting bytes, which were read
      // and verified one by one above; a changed order or number of references shows up in the
      // comparison at the end.
      for (const text_v4::PostingBlockRef& ref : term.posting_blocks) {
        hasher.add(ref);
        ++metadata_records;
      }
    }
  }
  const search::RegionRef& region = segment.footer.postings_region;
  if (metadata_records != region.count || hasher.digest() != region.checksum) {
    fail("text v4 postings region metadata checksum mismatch");
  }
}

void verify_filters(RangeSource& source, const text_v4::Footer& footer) {
  const uint64_t documents = footer.document_table.count;
  for (const search::FilterPropertyRef& property : footer.filters) {
    text_v4::validate_filter_directory(property, documents);
    for (const search::FilterValueRef& value : property.values) {
      // The decoded posting is dropped; the call is made only for the errors it can raise.
      text_v4::decode_filter_posting(
          read_checked_block(source, value.block, "filter posting block"), value.cardinality,
          value.posting_kind, documents);
    }
  }
}

}  // namespace

TextDeltaSource verify_text_delta_source(std::shared_ptr<RangeSource> source,
                                         const catalog::SstDescriptor& descriptor,
                                         const catalog::SearchLsmState& state,
                                         const catalog::SearchSegmentRef& segment) {
  TextDeltaSource out;
  out.segment = text_v4::open_segment(source, descriptor.size_bytes, state, segment);
  // The version table is located through the segment's footer, so the segment has to be opened
  // first.
  out.version_table =
      search::search_delta::open_version_table(source, out.segment->footer.binding.version_table);
  // Scrubbed before verify_documents, which takes this table as the reference for every document.
  search::search_delta::scrub_version_table(out.version_table);
  verify_documents(*source, out.segment->footer, out.version_table);
  verify_dictionary(*source, *out.segment);
  verify_filters(*source, out.segment->footer);
  return out;
}

}  // namespace zelkra::storage::compaction
