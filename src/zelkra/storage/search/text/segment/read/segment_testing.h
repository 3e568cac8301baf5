// Test helpers of the text v4 readers: a corpus assembled into a whole segment object with the
// builder's own pieces (version table writer, document table spool, postings pass, dictionary
// blocks, filter posting blocks, footer and trailer), with the index state and catalog
// reference that describe it, behind a counting in-memory range source. For tests only.
#pragma once

#include <arrow/buffer.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/cache/range_source.h"
#include "zelkra/storage/index/spool_temp_file.h"
#include "zelkra/storage/search/lsm/segment_digests.h"
#include "zelkra/storage/search/lsm/version_table_writer.h"
#include "zelkra/storage/search/text/segment/dictionary_blocks.h"
#include "zelkra/storage/search/text/segment/document_table.h"
#include "zelkra/storage/search/text/segment/object_tail.h"
#include "zelkra/storage/search/text/segment/postings_region_writer.h"

namespace zelkra::storage::text_v4::testing {

// The index of a token in `tokens` becomes its position in the postings, so repeated words are
// kept and a document may have none at all. A property missing from `filters` means that the
// document has no value for it.
struct CorpusDocument {
  core::NodeId id;
  uint64_t lsn = 1;
  std::vector<std::string> tokens;
  std::map<std::string, search::FilterValue> filters;
};

// term -> ordinal -> positions: what the postings of a segment must hold.
using CorpusPostings = std::map<std::string, std::map<uint64_t, std::vector<uint32_t>>>;

struct SegmentOptions {
  uint64_t posting_block_docs = 4;
  uint64_t dictionary_block_terms = 8;
  std::vector<std::string> filter_properties;  // ascending; documents may lack a value
};

// `state.segments` holds its own copy of `segment`, so a test that alters one must alter the other
// too. `footer_offset` is where the footer starts within `object`, and `postings` is the expected
// answer to compare a reader against.
struct BuiltSegment {
  std::string object;
  catalog::SearchLsmState state;
  catalog::SearchSegmentRef segment;
  search::text_v4::Footer footer;
  uint64_t footer_offset = 0;
  CorpusPostings postings;  // by document ordinal (the position in ascending NodeId order)
};

// Writes `n` big-endian into bytes 8 to 15, so comparing ids byte by byte orders them as their
// numbers. For n = 258, byte 14 is 1 and byte 15 is 2.
inline core::NodeId corpus_node(uint64_t n) {
  core::NodeId id;
  for (int i = 0; i < 8; ++i) id.bytes[8 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  id.bytes[0] = 0x42;
  return id;
}

inline std::string spool_contents(SpoolTempFile& file) {
  return file.read_at(0, file.file_length());
}

// Seven bits per byte, lowest first, with the high bit set on each byte but the last: 300 becomes
// AC 02. Zero still takes one byte.
inline void append_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(0x80 | (v & 0x7F)));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// One filter posting in the smaller of the two encodings.
inline std::pair<search::PostingKind, std::string> encode_filter_posting(
    const std::vector<uint64_t>& ordinals, uint64_t documents) {
  // The first ordinal is stored whole and the rest as gaps, so {3, 5, 200} becomes the varints 3,
  // 2, 195. The ordinals must ascend, or the unsigned subtraction wraps.
  std::string sparse;
  for (size_t i = 0; i < ordinals.size(); ++i) {
    append_varint(sparse, i == 0 ? ordinals[0] : ordinals[i] - ordinals[i - 1]);
  }
  // The bitmap is rounded up to whole 8-byte words: 65 documents take 16 bytes. A tie goes to the
  // dense form, so with 10 documents seven members are stored sparse and eight dense.
  const uint64_t dense_bytes = (documents + 63) / 64 * 8;
  if (sparse.size() < dense_bytes) return {search::PostingKind::Sparse, sparse};
  std::string dense(dense_bytes, '\0');
  // Ordinal 10 sets bit 2 of byte 1.
  for (uint64_t o : ordinals) dense[o / 8] = static_cast<char>(dense[o / 8] | (1 << (o % 8)));
  return {search::PostingKind::Dense, dense};
}

// A base segment of `documents` (at least one; any order: they are sorted by NodeId here).
inline BuiltSegment build_segment(std::vector<CorpusDocument> documents,
                                  const SegmentOptions& options = {}) {
  // From here on the index `i` is the document's ordinal. The version table, document table,
  // postings and filters all use it, so nothing may reorder `documents` later.
  std::sort(documents.begin(), documents.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  BuiltSegment built;
  SpoolTempFile out = SpoolTempFile::create();
  out.write_all(kMagic);

  auto versions = search::SearchVersionWriter::open(SpoolTempFile::create());
  for (size_t i = 0; i < documents.size(); ++i) {
    // The last argument, 7 + i, is repeated in the document table row below, and the two must stay
    // equal for each document.
    search::search_delta::push_version_record(
        versions, search::SearchVersionRecord::live(documents[i].id, documents[i].lsn, i, 7 + i));
  }
  auto table = search::search_delta::write_version_table(std::move(versions));
  out.write_all(table.file.read_at(table.ref.table_offset, table.ref.table_length));
  search::SearchVersionTableRef vt = table.ref;
  // The table was built in a file of its own, and its ref still holds the offset there. In this
  // object it follows the magic directly, so the offset is rebased before the digest and the
  // binding use it.
  vt.table_offset = 8;

  DocumentTableSpool document_spool(SpoolTempFile::create());
  std::vector<SortRecord> records;
  int64_t total_length = 0;
  // Starting from the opposite extremes lets the first document set both bounds. An empty corpus
  // would leave them inverted, which is why at least one document is required.
  uint64_t min_lsn = UINT64_MAX, max_lsn = 0;
  for (size_t i = 0; i < documents.size(); ++i) {
    const auto& doc = documents[i];
    const uint32_t length = static_cast<uint32_t>(doc.tokens.size());
    document_spool.append({doc.id, doc.lsn, 7 + i, length});
    total_length += length;
    min_lsn = std::min(min_lsn, doc.lsn);
    max_lsn = std::max(max_lsn, doc.lsn);
    // A base: each term's df is its postings, which the postings pass counts.
    for (uint32_t pos = 0; pos < length; ++pos) {
      // The expected postings are gathered from the tokens themselves, independently of the
      // writer, so they can expose its mistakes.
      records.push_back(SortRecord::occurrence(doc.tokens[pos], i, pos, length));
      built.postings[doc.tokens[pos]][i].push_back(pos);
    }
  }
  // Occurrences were collected document by document. Sorting brings those of one term together
  // before they are fed to the postings writer.
  std::sort(records.begin(), records.end());
  const search::RegionRef document_table = document_spool.copy_into(out);

  // Shared by two passes: the postings writer receives it first, and the dictionary pass takes it
  // together with the term count, so `finish` has to come before the dictionary is written.
  SpoolTempFile terms = SpoolTempFile::create();
  PostingsRegionSettings settings;
  settings.posting_block_docs = options.posting_block_docs;
  settings.block_workspace = 1 << 20;
  settings.mutation_count = documents.size();
  PostingsRegionWriter writer(out, terms, settings);
  for (const SortRecord& r : records) writer.consume(r);
  const PostingsRegionResult region = writer.finish();
  const search::RegionRef postings{region.region_start, region.region_end - region.region_start,
                                   region.posting_block_count, region.region_digest};
  const DictionaryBlocksResult dictionary = write_dictionary_blocks(
      out, terms, region.term_count, options.dictionary_block_terms, 3, 1 << 20, 1 << 24);

  std::vector<search::FilterPropertyRef> filters;
  for (const std::string& property : options.filter_properties) {
    // The map yields the values in ascending order, and the ascending loop yields ascending
    // ordinals, as the gap encoding requires. Documents without the property are skipped.
    std::map<search::FilterValue, std::vector<uint64_t>> members;
    for (size_t i = 0; i < documents.size(); ++i) {
      if (auto it = documents[i].filters.find(property); it != documents[i].filters.end()) {
        members[it->second].push_back(i);
      }
    }
    // A property that no document carries still gets an entry, with an empty value list.
    search::FilterPropertyRef ref{property, documents.size(), {}};
    for (const auto& [value, ordinals] : members) {
      auto [kind, raw] = encode_filter_posting(ordinals, documents.size());
      ref.values.push_back(
          {value, ordinals.size(), kind, write_block(out, raw, 3, "filter posting block")});
    }
    filters.push_back(std::move(ref));
  }

  catalog::SearchSegmentRef& seg = built.segment;
  seg.sst_id.bytes[0] = 0x5e;
  seg.role = catalog::SearchSegmentRole::Base;
  seg.format = catalog::SearchSegmentFormat::TextV4;
  // This range ends at 10, the same number as `next_event_seq` and `base_frontier` in the state
  // below; change them together.
  seg.event_ranges = {{0, 10}};
  seg.min_lsn = min_lsn;
  seg.max_lsn = max_lsn;
  seg.mutation_count = seg.live_payload_count = documents.size();
  seg.complete_filter_properties = options.filter_properties;
  seg.stats.variant = catalog::TextSegmentStats{
      catalog::SearchStatValue::absolute(documents.size()),
      catalog::SearchStatValue::absolute(static_cast<uint64_t>(total_length)), 0};
  seg.content_xxh3 =
      content_digest(vt, static_cast<int64_t>(documents.size()), total_length, document_table,
                     postings, dictionary.sparse_dictionary, filters);
  catalog::SearchLsmState& state = built.state;
  state.index_name = "notes_text";
  state.kind = catalog::SearchIndexKind::Text;
  state.catalog_signature = "search-lsm-v1:test";
  state.generation_id.bytes[15] = 0x09;
  state.status = catalog::SearchLsmStatus::Active;
  state.next_event_seq = 10;
  state.base_frontier = 10;
  // This copies `seg`, so all its fields, the digest included, have to be set before this point.
  state.segments = {seg};

  search::text_v4::Footer& footer = built.footer;
  footer.binding = search::bind_search_segment(state, seg, vt);
  footer.base_doc_count = static_cast<int64_t>(documents.size());
  footer.base_total_len = total_length;
  footer.document_table = document_table;
  footer.postings_region = postings;
  footer.dictionary = dictionary.sparse_dictionary;
  footer.filters = filters;
  // Taken after the last filter block and just before the footer is written; any write in between
  // would make it wrong.
  built.footer_offset = out.position();
  write_footer_and_trailer(out, footer, 1 << 20);
  built.object = spool_contents(out);
  return built;
}

// Random documents over a Zipf-like vocabulary, some without tokens, with filter values of
// "colour" (a Str, common values: dense postings) and "rank" (an I64, rare values: sparse).
inline std::vector<CorpusDocument> random_corpus(uint64_t seed, size_t count) {
  // The engine's sequence is fixed by the standard, but the way `discrete_distribution` uses it is
  // not, so a seed may give different documents with another standard library.
  std::mt19937_64 rng(seed);
  std::vector<double> weights;
  // Term t0 is twice as likely as t1 and 120 times as likely as t119.
  for (int i = 0; i < 120; ++i) weights.push_back(1.0 / (1.0 + i));
  std::discrete_distribution<int> zipf(weights.begin(), weights.end());
  std::vector<CorpusDocument> docs;
  for (size_t d = 0; d < count; ++d) {
    CorpusDocument doc;
    // The index `d` keeps ids distinct up to 1000 documents. Beyond that they can collide: draw 5
    // with d = 7 and draw 4 with d = 1007 both give 5007. The random part leaves the result
    // unsorted.
    doc.id = corpus_node(rng() % 1'000'000 * 1000 + d);
    doc.lsn = 1 + rng() % 50;
    const int length = rng() % 9 == 0 ? 0 : static_cast<int>(rng() % 25);
    for (int i = 0; i < length; ++i) doc.tokens.push_back("t" + std::to_string(zipf(rng)));
    if (rng() % 4 != 0)
      doc.filters["colour"] = search::FilterValue::str(rng() % 2 ? "red" : "blue");
    if (rng() % 3 == 0) {
      // Values run from -20 to 19, so each one falls to roughly one document in 120.
      doc.filters["rank"] = search::FilterValue::i64(static_cast<int64_t>(rng() % 40) - 20);
    }
    docs.push_back(std::move(doc));
  }
  return docs;
}

// A stored object in memory that counts the requests it answers.
class CountingRangeSource : public RangeSource {
 public:
  explicit CountingRangeSource(std::string bytes) : bytes_(std::move(bytes)) {}
  // The request is counted before its range is checked, so a failing read counts as well.
  Bytes read_range(uint64_t start, uint64_t end) override {
    ++single_reads;
    return slice(start, end);
  }
  // One call counts once, however many ranges it carries, and the results keep the order of the
  // ranges.
  std::vector<Bytes> read_ranges(std::span<const ByteRange> ranges) override {
    ++batched_reads;
    std::vector<Bytes> out;
    for (const auto& r : ranges) out.push_back(slice(r.start, r.end));
    return out;
  }
  std::atomic<uint64_t> single_reads{0};
  std::atomic<uint64_t> batched_reads{0};

 private:
  // The range is half-open and may be empty, even at the very end of the object. Testing start
  // against end first keeps the subtraction from wrapping. The buffer owns a copy of the bytes, so
  // it may outlive this source.
  Bytes slice(uint64_t start, uint64_t end) const {
    if (start > end || end > bytes_.size()) {
      throw core::StorageError::corrupted("memory", "range beyond the object");
    }
    return arrow::Buffer::FromString(bytes_.substr(start, end - start));
  }
  std::string bytes_;
};

}  // namespace zelkra::storage::text_v4::testing
