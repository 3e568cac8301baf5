/*
 * Plans a full-text query from the segment's dictionary, merges the posting lists of the planned
 * terms document by document, and turns the surviving ordinals into NodeIds. search drives it all:
 * load_dictionary_block and lookup_term build the plan, load_posting_blocks keeps the cursors
 * supplied during the merge, and resolve_node_ids runs once at the end. The methods leave the
 * reader unchanged, because caches, cursors and statistics are passed in or local to a call.
 * Ranges and decoded blocks are checked against the footer's metadata, and a mismatch ends in
 * fail_invariant rather than in wrong hits. probe_membership is separate and works on the document
 * table alone.
 */
#include "zelkra/storage/search/text/table/legacy_search.h"

#include <arrow/buffer.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/cache/range_source.h"
#include "zelkra/storage/record/query_limits.h"
#include "zelkra/storage/search/workspace/search_workspace_pool.h"
#include "zelkra/storage/text/bm25.h"

namespace zelkra::storage::text_v3 {

using core::StorageError;

namespace {

constexpr uint64_t kPlanningAllowanceBytes = 1'048'576;
constexpr uint64_t kPlanningBytesPerTerm = 64;
// Limits are checked at documents 1024, 2048 and so on, which keeps the check out of most merge
// steps.
constexpr uint64_t kLimitCheckInterval = 1'024;

// Sticking at the maximum matters for the planning sum: a wrapped total would reserve far too
// little memory.
uint64_t add_saturating(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

// The view borrows the buffer's memory, so the Bytes must outlive it.
std::string_view bytes_view(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes->data()), static_cast<size_t>(bytes->size())};
}

// Returns the exclusive end of the block. The overflow test comes first because a wrapped sum
// could pass the footer test. A block at offset 100 with length 50 ends at 150, which is accepted
// when the footer starts at 150 and refused when it starts at 149.
uint64_t checked_end(const BlockRef& ref, uint64_t footer_start, const char* overlap_message) {
  if (ref.offset > kU64Max - ref.stored_length) fail_invariant("text v3 block range overflows u64");
  const uint64_t end = ref.offset + ref.stored_length;
  if (end > footer_start) fail_invariant(overlap_message);
  return end;
}

// A retained hit; `worse` orders the heap so that its root is the worst hit kept.
struct OrdinalHit {
  double score = 0.0;
  uint32_t ordinal = 0;
};
// Serves both as sort order, best first, and as heap comparator. The standard heap functions put
// the element that sorts last at the front, which here is the worst hit. Comparing integer keys
// keeps the order strict for whatever scores occur.
bool better_hit(const OrdinalHit& a, const OrdinalHit& b) {
  const uint64_t ka = text::total_order_key(a.score), kb = text::total_order_key(b.score);
  if (ka != kb) return ka > kb;
  return a.ordinal < b.ordinal;
}

}  // namespace

TextV3Reader TextV3Reader::open(std::shared_ptr<RangeSource> source, uint64_t object_length) {
  Segment segment = Segment::open(*source, object_length);
  return TextV3Reader(std::move(source), std::move(segment));
}

// Reads a block at most once per cache. The returned reference stays valid while more blocks are
// added, because a std::map does not move its elements.
const std::vector<DictionaryEntry>& TextV3Reader::load_dictionary_block(DictionaryCache& cache,
                                                                        size_t index) const {
  if (const auto it = cache.find(index); it != cache.end()) return it->second;
  const Footer& f = footer();
  if (index >= f.dictionary.size()) {
    fail_invariant(fmt::format("text v3 dictionary block {} is absent", index));
  }
  const DirectoryEntry& dir = f.dictionary[index];
  const uint64_t end =
      checked_end(dir.block, footer_start(), "text v3 dictionary block overlaps the footer");
  const Bytes stored = source_->read_range(dir.block.offset, end);
  std::vector<DictionaryEntry> entries =
      decode_dictionary_block(read_block(bytes_view(stored), dir.block, "dictionary"));
  // The checks run before the block enters the cache, so a later cache hit needs no checking.
  check_dictionary_block(entries, dir, f.document_count, footer_start());
  return cache.emplace(index, std::move(entries)).first->second;
}

// Returns nothing when no block can hold the term or when the chosen block lacks it. The binary
// search relies on the entries being sorted by term. The posting block list is copied, so the
// planned term can outlast the cache.
std::optional<PlannedTerm> TextV3Reader::lookup_term(DictionaryCache& cache,
                                                     std::string_view term) const {
  const auto [may_hold, index] = find_dictionary_block(footer().dictionary, term);
  if (!may_hold) return std::nullopt;
  const std::vector<DictionaryEntry>& entries = load_dictionary_block(cache, index);
  const auto it = std::lower_bound(
      entries.begin(), entries.end(), term,
      [](const DictionaryEntry& e, std::string_view t) { return std::string_view(e.term) < t; });
  if (it == entries.end() || it->term != term) return std::nullopt;
  return PlannedTerm{it->term, it->posting_blocks, it->document_frequency};
}

// Works in three steps: collect one range per cursor, read them together, then decode and install
// each block. A listed cursor must have used up its current block and still have another to load.
void TextV3Reader::load_posting_blocks(std::vector<PostingCursor>& cursors,
                                       std::span<const size_t> indices,
                                       TextV3SearchStats& stats) const {
  if (indices.empty()) return;
  struct Request {
    size_t cursor;
    size_t block_index;
    PostingBlockRef ref;
  };
  std::vector<Request> requests;
  std::vector<ByteRange> ranges;
  // A cursor listed twice asks for the same block twice; the second install refuses it.
  for (size_t c : indices) {
    if (c >= cursors.size())
      fail_invariant("text v3 posting cursor index is outside the query plan");
    const PostingCursor& cursor = cursors[c];
    if (cursor.next_block >= cursor.blocks.size()) {
      fail_invariant(fmt::format("text v3 cursor for {} has no next posting block", cursor.term));
    }
    const PostingBlockRef& ref = cursor.blocks[cursor.next_block];
    const uint64_t end =
        checked_end(ref.block, footer_start(), "text v3 posting block overlaps the footer");
    requests.push_back({c, cursor.next_block, ref});
    ranges.push_back({ref.block.offset, end});
  }
  const std::vector<Bytes> got = source_->read_ranges(ranges);
  if (got.size() != requests.size()) {
    fail_invariant("text v3 range source returned the wrong posting block count");
  }
  const uint32_t documents = footer().document_count;
  for (size_t i = 0; i < requests.size(); ++i) {
    const Request& r = requests[i];
    PostingCursor& cursor = cursors[r.cursor];
    std::vector<Posting> postings =
        decode_posting_block(read_block(bytes_view(got[i]), r.ref.block, "posting"), documents);
    // Installing over a block that still holds postings would lose them, and a changed next_block
    // means the bytes belong to an earlier position in the list.
    if (r.block_index != cursor.next_block || !cursor.block.empty()) {
      fail_invariant(
          fmt::format("text v3 cursor for {} received an out-of-order block", cursor.term));
    }
    check_posting_block_metadata(postings, r.ref);
    // The merge moves forward by ordinal, so a block must start after the last document already
    // seen. If that was 40, the new block may start at 41 but not at 40.
    if (cursor.has_last_doc && postings.front().ordinal <= cursor.last_doc) {
      fail_invariant(fmt::format("text v3 term {} postings are not strictly sorted across blocks",
                                 cursor.term));
    }
    // The declared df feeds the idf, so it has to match the postings. With df 300 and blocks of
    // 128, 128 and 44, the totals are 128, 256 and 300. An excess is caught at any block, a
    // shortage once the last one is decoded.
    const uint64_t total = cursor.decoded + postings.size();
    if (total > cursor.doc_freq) {
      fail_invariant(fmt::format("text v3 term {} declares df {}, decoded at least {}", cursor.term,
                                 cursor.doc_freq, total));
    }
    if (r.block_index + 1 == cursor.blocks.size() && total < cursor.doc_freq) {
      fail_invariant(fmt::format("text v3 term {} declares df {}, decoded {}", cursor.term,
                                 cursor.doc_freq, total));
    }
    cursor.last_doc = postings.back().ordinal;
    cursor.has_last_doc = true;
    cursor.block = std::move(postings);
    cursor.position = 0;
    ++cursor.next_block;
    cursor.decoded = total;
    stats.posting_blocks_read = add_saturating(stats.posting_blocks_read, 1);
  }
  // All cursors are counted, not just the refilled ones, so the peaks reflect what is buffered at
  // the same time.
  uint64_t live = 0, buffered = 0;
  for (const PostingCursor& c : cursors) {
    if (!c.block.empty()) ++live;
    buffered += c.block.size();
  }
  stats.peak_live_blocks = std::max(stats.peak_live_blocks, live);
  stats.peak_buffered_postings = std::max(stats.peak_buffered_postings, buffered);
}

std::map<uint32_t, core::NodeId> TextV3Reader::resolve_node_ids(
    std::span<const uint32_t> ordinals) const {
  std::vector<uint32_t> wanted(ordinals.begin(), ordinals.end());
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::map<uint32_t, core::NodeId> ids;
  if (wanted.empty()) return ids;
  const Footer& f = footer();
  // The list is sorted, so checking its last ordinal covers the others.
  if (wanted.back() >= f.document_count) {
    fail_invariant("text v3 result ordinal exceeds the document table");
  }
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  for (uint32_t ordinal : wanted) {
    // Nearby ordinals share one span, trading a few unused records for fewer ranges. Ordinals 3, 8
    // and 14 give the spans 3 to 8 and 14 to 14, because 8 is within 5 of 3 but 14 is not within 5
    // of 8. The sum is 64-bit so that it cannot wrap.
    if (spans.empty() || uint64_t{ordinal} > uint64_t{spans.back().second} + kDocumentSpanGap) {
      spans.push_back({ordinal, ordinal});
    } else {
      spans.back().second = ordinal;
    }
  }
  const std::set<uint32_t> wanted_set(wanted.begin(), wanted.end());
  // Limits how many ranges one read carries: 40 spans are read as 16, 16 and 8.
  for (size_t batch = 0; batch < spans.size(); batch += kDocumentSpanBatch) {
    const size_t count = std::min(kDocumentSpanBatch, spans.size() - batch);
    std::vector<ByteRange> ranges;
    for (size_t i = 0; i < count; ++i) {
      const auto [first, last] = spans[batch + i];
      ranges.push_back(
          {f.document_table_offset + uint64_t{first} * kDocumentRecordBytes,
           f.document_table_offset + uint64_t{last} * kDocumentRecordBytes + kDocumentRecordBytes});
    }
    const std::vector<Bytes> got = source_->read_ranges(ranges);
    if (got.size() != count)
      fail_invariant("text v3 range source returned the wrong document span count");
    for (size_t i = 0; i < count; ++i) {
      const auto [first, last] = spans[batch + i];
      const std::string_view bytes = bytes_view(got[i]);
      const uint64_t expected =
          uint64_t{last - first} * kDocumentRecordBytes + kDocumentRecordBytes;
      // The slices below are cut by offset, so a short buffer must be refused before any copying.
      if (bytes.size() != expected) {
        fail_invariant(fmt::format("text v3 document span range returned {} bytes, expected {}",
                                   bytes.size(), expected));
      }
      // The counter cannot wrap, because last is below document_count. Records that were read just
      // to bridge a gap are skipped.
      for (uint32_t o = first; o <= last; ++o) {
        if (!wanted_set.contains(o)) continue;
        core::NodeId id;
        std::copy_n(bytes.data() + uint64_t{o - first} * kDocumentRecordBytes, 16, id.bytes.data());
        ids.emplace(o, id);
      }
    }
  }
  return ids;
}

// Relies on the document table being sorted by NodeId. Ids outside the segment's range are dropped
// first and cost no read.
bool TextV3Reader::probe_membership(std::span<const core::NodeId> ids) const {
  const Footer& f = footer();
  std::vector<core::NodeId> candidates;
  for (const core::NodeId& id : ids) {
    if (f.min_node_id <= id && id <= f.max_node_id) candidates.push_back(id);
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  // [lo, hi) of every candidate's binary search over the document table.
  std::vector<std::pair<uint32_t, uint32_t>> probes(candidates.size(), {0, f.document_count});
  // Each pass at least halves every open range, so a table of 1000 documents takes at most 10
  // reads however many ids are asked for. A range with lo equal to hi is exhausted and its id is
  // absent.
  while (true) {
    std::vector<uint32_t> mids;
    for (const auto& [lo, hi] : probes) {
      if (lo < hi) mids.push_back(lo + (hi - lo) / 2);
    }
    if (mids.empty()) return false;
    // Searches often share midpoints, above all in the first pass, where they all start from the
    // full table. Removing duplicates reads each one once.
    std::sort(mids.begin(), mids.end());
    mids.erase(std::unique(mids.begin(), mids.end()), mids.end());
    std::vector<ByteRange> ranges;
    ranges.reserve(mids.size());
    for (const uint32_t mid : mids) {
      const uint64_t start = f.document_table_offset + uint64_t{mid} * kDocumentRecordBytes;
      ranges.push_back({start, start + 16});
    }
    const std::vector<Bytes> got = source_->read_ranges(ranges);
    if (got.size() != mids.size()) {
      fail_invariant("text v3 range source returned the wrong membership probe count");
    }
    std::unordered_map<uint32_t, core::NodeId> at;
    for (size_t i = 0; i < mids.size(); ++i) {
      const std::string_view bytes = bytes_view(got[i]);
      if (bytes.size() != 16) {
        fail_invariant(fmt::format("text v3 {} range returned {} bytes, expected {}",
                                   "document membership probe", bytes.size(), 16));
      }
      core::NodeId id;
      std::copy_n(bytes.data(), 16, id.bytes.data());
      at.emplace(mids[i], id);
    }
    for (size_t i = 0; i < probes.size(); ++i) {
      auto& [lo, hi] = probes[i];
      if (lo >= hi) continue;
      // Must be the same formula as in the collecting loop above, with the ranges unchanged in
      // between, or the lookup would miss.
      const uint32_t mid = lo + (hi - lo) / 2;
      const auto found = at.find(mid);
      if (found == at.end()) fail_invariant("text v3 membership midpoint response is absent");
      if (found->second == candidates[i]) return true;
      if (candidates[i] < found->second) {
        hi = mid;
      } else {
        lo = mid == std::numeric_limits<uint32_t>::max() ? mid : mid + 1;
      }
    }
  }
}

// Runs in two phases, dictionary planning and posting search, each under its own reservation. The
// statistics are added to what the caller passes in and are not reset here. A k of zero returns
// before anything is reserved or read.
std::vector<std::pair<core::NodeId, double>> TextV3Reader::search(std::optional<uint64_t> k,
                                                                  const TextQuery& query,
                                                                  TextV3SearchStats& stats,
                                                                  uint64_t result_byte_limit,
                                                                  SearchWorkspacePool& pool) const {
  if (k && *k == 0) return {};
  const Footer& f = footer();
  // Planning, from the directory alone.
  std::set<std::string> distinct(query.terms.begin(), query.terms.end());
  // Phrase words are planned like plain terms, so they also add to the score. The set counts a
  // repeated word once.
  for (const auto& phrase : query.phrases) distinct.insert(phrase.begin(), phrase.end());
  uint64_t planning = 0;
  std::set<size_t> candidate_blocks;
  for (const std::string& t : distinct) {
    planning = add_saturating(planning, add_saturating(t.size(), kPlanningBytesPerTerm));
    if (const auto [may_hold, index] = find_dictionary_block(f.dictionary, t); may_hold) {
      candidate_blocks.insert(index);
    }
  }
  for (const std::string& prefix : query.prefixes) {
    const size_t first = find_dictionary_block(f.dictionary, prefix).second;
    // A prefix's terms may run on into the following block, so two blocks are budgeted, the same
    // number the expansion below may use.
    for (size_t b = first; b < f.dictionary.size() && b < first + 2; ++b)
      candidate_blocks.insert(b);
  }
  planning = add_saturating(planning, kPlanningAllowanceBytes);
  // Each candidate block counts its stored bytes plus four times its raw length. For the term t1
  // in one block of 1,000 stored and 4,000 raw bytes, the total is 66 + 1,048,576 + 1,000 + 16,000
  // = 1,065,642.
  for (size_t b : candidate_blocks) {
    const BlockRef& range = f.dictionary[b].block;
    planning = add_saturating(planning, range.stored_length);
    planning = add_saturating(planning, uint64_t{4} * range.raw_length);
  }
  std::map<std::string, PlannedTerm> plan;
  {
    // The enclosing scope ends this reservation and the dictionary cache before the posting phase
    // makes its own request, so the two are not held together.
    WorkspaceReservation reservation = pool.acquire("full-text dictionary planning", planning);
    DictionaryCache cache;
    std::set<std::string> lookups = distinct;
    for (const std::string& prefix : query.prefixes) {
      size_t block = find_dictionary_block(f.dictionary, prefix).second;
      size_t collected = 0, blocks_used = 0;
      bool ended = block >= f.dictionary.size();
      while (!ended) {
        // Expansion must finish within two blocks, by passing the prefix, reaching the term limit
        // or running out of dictionary. Needing a third is treated as a broken segment.
        if (++blocks_used > kPrefixExpansionMaxBlocks) {
          fail_invariant("text v3 prefix expansion crosses more than two dictionary blocks");
        }
        for (const DictionaryEntry& e : load_dictionary_block(cache, block)) {
          // The first block can begin with terms that sort before the prefix. After those, the
          // first term without the prefix ends the expansion, since the terms are sorted.
          if (std::string_view(e.term) < prefix) continue;
          if (!std::string_view(e.term).starts_with(prefix)) {
            ended = true;
            break;
          }
          lookups.insert(e.term);
          // The cap keeps the 64 matches that sort first, counting terms the query also names
          // directly.
          if (++collected == kPrefixExpansionLimit) {
            ended = true;
            break;
          }
        }
        if (!ended && ++block >= f.dictionary.size()) ended = true;
      }
    }
    for (const std::string& term : lookups) {
      // Goes through the same cache, so blocks read for prefixes are not read again. An absent
      // term is simply left out, as one matching term is enough outside phrases.
      if (std::optional<PlannedTerm> planned = lookup_term(cache, term)) {
        plan.emplace(term, std::move(*planned));
      }
    }
  }
  if (plan.empty()) return {};
  // A phrase with an absent word cannot match any document, so the search ends before posting
  // blocks are read. Past this point each phrase word has a cursor, which the cursor_of.at call
  // below depends on.
  for (const auto& phrase : query.phrases) {
    for (const std::string& t : phrase) {
      if (!plan.contains(t)) return {};
    }
  }

  // Posting search.
  std::vector<PlannedTerm> planned;
  // The plan is ordered by term, so the cursors are too, and scores are added up in the same order
  // on each run.
  for (auto& [term, p] : plan) planned.push_back(p);
  WorkspaceReservation reservation =
      pool.acquire("full-text posting search",
                   posting_workspace_estimate(planned, f.document_count, k, result_byte_limit));
  const double avgdl = text::bm25_average_length(f.total_tokens, f.document_count);
  std::vector<PostingCursor> cursors;
  std::unordered_map<std::string, size_t> cursor_of;
  for (PlannedTerm& p : planned) {
    PostingCursor c;
    c.term = p.term;
    c.idf = text::bm25_idf(f.document_count, p.doc_freq);
    c.blocks = std::move(p.blocks);
    c.doc_freq = p.doc_freq;
    cursor_of.emplace(c.term, cursors.size());
    cursors.push_back(std::move(c));
  }
  std::vector<size_t> refill(cursors.size());
  for (size_t i = 0; i < refill.size(); ++i) refill[i] = i;
  load_posting_blocks(cursors, refill, stats);
  const QueryLimits* limits = installed_query_limits();
  std::vector<OrdinalHit> hits;
  for (;;) {
    std::optional<uint32_t> d;
    // The next document is the smallest ordinal under any cursor: with cursors at 7, 4 and 9 it is
    // 4.
    for (const PostingCursor& c : cursors) {
      if (const Posting* p = c.current(); p != nullptr && (!d || p->ordinal < *d)) d = p->ordinal;
    }
    if (!d) break;
    stats.documents_visited = add_saturating(stats.documents_visited, 1);
    if (stats.documents_visited % kLimitCheckInterval == 0) check_query_limits(limits);
    // Gives the term's posting in document d, or null if the term is not there. The pointer is
    // usable until the cursors advance at the end of the step.
    const auto at_d = [&](const std::string& term) -> const Posting* {
      const Posting* p = cursors[cursor_of.at(term)].current();
      return p != nullptr && p->ordinal == *d ? p : nullptr;
    };
    bool qualifies = true;
    // Every phrase must match for the document to count. An empty phrase has no head and so
    // matches nothing.
    for (const auto& phrase : query.phrases) {
      bool matched = false;
      const Posting* head = phrase.empty() ? nullptr : at_d(phrase[0]);
      if (head != nullptr) {
        // Tries each position of the first word as a start. For a three-word phrase starting at 4,
        // the second word must be at 5 and the third at 6. The sum is 64-bit, so a start near the
        // top of the range cannot wrap to a low position.
        for (uint32_t p : head->positions) {
          bool all = true;
          for (size_t i = 1; i < phrase.size() && all; ++i) {
            const Posting* next = at_d(phrase[i]);
            const uint64_t want = uint64_t{p} + i;
            all = next != nullptr && want <= kU32Max &&
                  std::binary_search(next->positions.begin(), next->positions.end(),
                                     static_cast<uint32_t>(want));
          }
          if (all) {
            matched = true;
            break;
          }
        }
      }
      if (!matched) {
        qualifies = false;
        break;
      }
    }
    if (qualifies) {
      double score = 0.0;
      for (const PostingCursor& c : cursors) {
        if (const Posting* p = c.current(); p != nullptr && p->ordinal == *d) {
          score += text::bm25_term_score(p->term_frequency, p->document_length, avgdl, c.idf);
        }
      }
      const OrdinalHit hit{score, *d};
      // Without k, the hit about to be added is priced before it is stored, so the search stops at
      // the first one over the limit. With a limit of 3,200 bytes the tenth hit fits and the
      // eleventh, at 3,520, throws.
      if (!k) {
        const uint64_t estimated = hits.size() + 1 > kU64Max / kResultBytesPerHit
                                       ? kU64Max
                                       : (hits.size() + 1) * kResultBytesPerHit;
        if (result_byte_limit < estimated) {
          throw StorageError::search_result_limit_exceeded("full-text", estimated,
                                                           result_byte_limit);
        }
        hits.push_back(hit);
      } else {
        hits.push_back(hit);
        std::push_heap(hits.begin(), hits.end(), better_hit);
        // The heap holds k + 1 hits for a moment, then drops the worst. With k = 2 and scores 3, 1
        // and 2 arriving in that order, the third pushes out the 1.
        if (hits.size() > *k) {
          std::pop_heap(hits.begin(), hits.end(), better_hit);
          hits.pop_back();
        }
      }
      stats.peak_retained_hits = std::max<uint64_t>(stats.peak_retained_hits, hits.size());
    }
    refill.clear();
    // Cursors on this document advance even if it did not qualify; otherwise the loop would pick
    // the same document forever.
    for (size_t i = 0; i < cursors.size(); ++i) {
      PostingCursor& c = cursors[i];
      const Posting* p = c.current();
      if (p == nullptr || p->ordinal != *d) continue;
      // An emptied block makes current() return null. A cursor with blocks left is refilled before
      // the next step, since the merge would otherwise overlook its next ordinal, and one without
      // drops out.
      if (++c.position == c.block.size()) {
        c.block.clear();
        c.position = 0;
        if (c.next_block < c.blocks.size()) refill.push_back(i);
      }
    }
    load_posting_blocks(cursors, refill, stats);
  }
  // Neither a heap nor the plain list is in rank order yet. Equal scores go by ordinal, which
  // agrees with NodeId order because the document table is sorted by NodeId.
  std::stable_sort(hits.begin(), hits.end(), better_hit);
  std::vector<uint32_t> ordinals;
  for (const OrdinalHit& h : hits) ordinals.push_back(h.ordinal);
  const std::map<uint32_t, core::NodeId> ids = resolve_node_ids(ordinals);
  std::vector<std::pair<core::NodeId, double>> out;
  out.reserve(hits.size());
  // Follows the ranked hits rather than the map, whose order is by ordinal.
  for (const OrdinalHit& h : hits) {
    const auto it = ids.find(h.ordinal);
    if (it == ids.end())
      fail_invariant(fmt::format("text v3 missing NodeId for document {}", h.ordinal));
    out.emplace_back(it->second, h.score);
  }
  return out;
}

}  // namespace zelkra::storage::text_v3
