/*
 * Fetches decoded document records by ordinal and computes per-term idf values for a query.
 * Ordinals are turned into byte ranges batch by batch; with a page cache a batch reuses decoded
 * records and reads just the misses, without one it is read whole from the source. Both routes
 * check the buffer count and each record's length, and append in the order of the ordinals. The
 * idf part shares no state with the reads and works on the given statistics alone.
 */
#include "zelkra/storage/search/text/segment/search/document_records.h"

#include <arrow/buffer.h>
#include <fmt/format.h>

#include <algorithm>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/cache/decoded_page_cache.h"
#include "zelkra/storage/search/text/segment/read/read_helpers.h"

namespace zelkra::storage::text_v4 {

using core::StorageError;

namespace {

// Ranges handed to the source at a time: 1,300 ordinals go out as 512, 512 and 276.
constexpr size_t kRecordBatch = 512;
// Decoded document records kept in a segment's page cache, by their offset in the object.
constexpr uint8_t kDecodedDocumentRecord = 2;

// A null buffer is viewed as empty, so it ends in the length error below instead of being
// dereferenced.
DocumentRecord decode_checked(const Bytes& buffer) {
  const std::string_view bytes =
      buffer ? std::string_view(reinterpret_cast<const char*>(buffer->data()),
                                static_cast<size_t>(buffer->size()))
             : std::string_view();
  if (bytes.size() != kDocumentRecordBytes) {
    throw StorageError::invariant(fmt::format("text v4 {} range returned {} bytes, expected {}",
                                              "document record", bytes.size(),
                                              kDocumentRecordBytes));
  }
  return decode_document_record(bytes);
}

// The records of `ranges` from the segment's page cache, the others read exactly (one
// batched read) and kept.
void read_kept_records(const TextV4Segment& segment, std::span<const ByteRange> ranges,
                       std::vector<DocumentRecord>& out) {
  // The cache pointer is dereferenced unchecked; the caller takes this route only when it is set.
  DecodedPageCache& cache = *segment.page_cache;
  // Earlier batches are already in the output, so positions are offset by its size: in the second
  // batch this is 512, and a miss at i = 3 is filled in at 515.
  const size_t first = out.size();
  std::vector<ByteRange> missing;
  std::vector<size_t> missing_at;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (const auto kept = cache.get_as<DocumentRecord>(
            {segment.page_object, ranges[i].start, kDecodedDocumentRecord})) {
      out.push_back(*kept);
    } else {
      // The placeholder holds the slot, so later hits keep their place until the read fills it.
      out.emplace_back();
      missing.push_back(ranges[i]);
      missing_at.push_back(first + i);
    }
  }
  if (missing.empty()) return;
  const std::vector<Bytes> buffers = segment.source->read_exact_ranges(missing);
  if (buffers.size() != missing.size()) {
    throw StorageError::invariant("text v4 source returned wrong document record count");
  }
  for (size_t i = 0; i < missing.size(); ++i) {
    out[missing_at[i]] = decode_checked(buffers[i]);
    // The key must match the lookup above. The cache gets its own copy, since the one in the
    // output belongs to the caller.
    cache.insert({segment.page_object, missing[i].start, kDecodedDocumentRecord},
                 std::make_shared<const DocumentRecord>(out[missing_at[i]]),
                 sizeof(DocumentRecord));
  }
}

}  // namespace

std::vector<DocumentRecord> read_document_records(const TextV4Segment& segment,
                                                  std::span<const uint64_t> ordinals) {
  std::vector<DocumentRecord> out;
  out.reserve(ordinals.size());
  const search::RegionRef& table = segment.footer.document_table;
  for (size_t start = 0; start < ordinals.size(); start += kRecordBatch) {
    const size_t stop = std::min(ordinals.size(), start + kRecordBatch);
    std::vector<ByteRange> ranges;
    ranges.reserve(stop - start);
    for (size_t i = start; i < stop; ++i) {
      ranges.push_back(check_document_ordinal(table.offset, table.count, ordinals[i]));
    }
    if (segment.page_cache) {
      read_kept_records(segment, ranges, out);
      continue;
    }
    const std::vector<Bytes> buffers = segment.source->read_ranges(ranges);
    if (buffers.size() != ranges.size()) {
      throw StorageError::invariant("text v4 source returned wrong document record count");
    }
    for (const Bytes& buffer : buffers) out.push_back(decode_checked(buffer));
  }
  return out;
}

std::pair<double, text::OrderedScoreMap> build_idf_cache(const GlobalBm25Stats& stats,
                                                         std::span<const std::string> terms) {
  const double avgdl = text::bm25_average_length(stats.total_length, stats.document_count);
  text::OrderedScoreMap cache;
  for (const std::string& term : terms) {
    const auto it = stats.document_frequencies.find(term);
    if (it == stats.document_frequencies.end()) {
      throw StorageError::invariant(fmt::format("global BM25 statistics omit query term {}", term));
    }
    // Equality is allowed, as a term may occur in every document: with 10 documents a df of 10
    // passes and 11 throws.
    if (it->second > stats.document_count) {
      throw StorageError::invariant(
          fmt::format("global BM25 df for {} exceeds document count", term));
    }
    cache[term] = text::bm25_idf(stats.document_count, it->second);
  }
  return {avgdl, std::move(cache)};
}

}  // namespace zelkra::storage::text_v4
