// The edges of many keys of one table at once. Keys that lie near one another in the table have
// their index rows, partner blocks, LSN rows and tombstone bytes near one another too, so the
// reads of a run of nearby keys are fetched as one range each instead of five per key; every
// key's rows are then checked and decoded as edge_metadata does it.
#include <fmt/format.h>

#include <algorithm>

#include "zelkra/storage/sst/edges/edge_sst_encoding.h"
#include "zelkra/storage/sst/edges/paged/paged_edge_checks.h"
#include "zelkra/storage/sst/edges/paged/paged_edge_reader.h"

namespace zelkra::storage::sst::edges {
namespace {

namespace kind = section_kind;

// Nearby ranges are joined when the gap between them is at most this many bytes, so long as
// the joined range stays below kMostJoinedBytes: a fetch of a little more beats another fetch.
// Served from the page cache, a run is one page's slice when it stays within that page and a
// copy of its pages otherwise, while the missing pages are fetched in one batch however the
// ranges are joined: there runs stay within a page, so that a batch of keys spread over a table
// no longer copies megabytes of cached pages into joined runs.
constexpr uint64_t kJoinGapBytes = 4096;
constexpr uint64_t kMostJoinedBytes = uint64_t{4} << 20;

// Ranges of one section, ascending by start, joined into runs: `runs` holds each run's range
// and `run_of[i]` the run that holds range i.
struct JoinedRanges {
  std::vector<SectionRange> runs;
  std::vector<size_t> run_of;
};

// With `page` (the cached pages' size; 0 without a page cache) a run joins no range that would
// take it past the page it starts in.
JoinedRanges join_ranges(std::span<const SectionRange> ranges, uint64_t page) {
  JoinedRanges out;
  out.run_of.reserve(ranges.size());
  for (const SectionRange& r : ranges) {
    if (!out.runs.empty()) {
      SectionRange& last = out.runs.back();
      const uint64_t end = std::max(last.end, r.end);
      if (r.start >= last.start && r.start <= last.end + kJoinGapBytes &&
          end - last.start <= kMostJoinedBytes &&
          (page == 0 || last.start / page == (end - 1) / page)) {
        last.end = end;
        out.run_of.push_back(out.runs.size() - 1);
        continue;
      }
    }
    out.runs.push_back(r);
    out.run_of.push_back(out.runs.size() - 1);
  }
  return out;
}

// The part [start, end) of a run's bytes.
std::string_view run_part(const Bytes& run, const SectionRange& whole, uint64_t start,
                          uint64_t end) {
  return bytes_view(run).substr(start - whole.start, end - start);
}

}  // namespace

std::vector<std::optional<KeyEdgeRows>> PagedEdgeReader::edge_metadata_many(
    std::span<const NodeId> keys) const {
  std::vector<std::optional<KeyEdgeRows>> out(keys.size());
  // Without a fence or the whole key array the key search probes row by row: key by key then.
  if (!page_verified_ || keys.size() < 2 || (!unfenced_keys_ && !fence_)) {
    for (size_t i = 0; i < keys.size(); ++i) out[i] = edge_metadata(keys[i]);
    return out;
  }
  const uint64_t kc = footer_.key_count;
  // The index row of each key the table holds, ascending with the keys.
  std::vector<size_t> found;
  std::vector<uint64_t> rows;
  KeyWindow window_read{};
  Bytes window;
  for (size_t i = 0; i < keys.size(); ++i) {
    const NodeId& key = keys[i];
    if (kc == 0 || key < footer_.min_key || footer_.max_key < key) continue;
    std::optional<uint64_t> hit;
    if (unfenced_keys_) {
      hit = search_fixed16(bytes_view(unfenced_keys_), key);
    } else {
      const KeyWindow w = FenceIndex::search(fence_->entries, key, kc);
      if (w.start >= w.end) continue;
      if (!window || !(w == window_read)) {
        window = key_window_bytes(w);
        window_read = w;
      }
      hit = search_fixed16(bytes_view(window), key);
      if (hit) *hit += w.start;
    }
    if (!hit) continue;
    found.push_back(i);
    rows.push_back(*hit);
  }
  if (found.empty()) return out;

  // Each key's offset and ordinal rows (its own and the next), nearby rows read together.
  const EdgeSectionEntry& offsets = required_section(kind::kOffsets);
  const EdgeSectionEntry& ordinals = required_section(kind::kEdgeOrdinal);
  const uint64_t w = width_code_ + 3u;
  std::vector<SectionRange> offset_rows, ordinal_rows;
  offset_rows.reserve(rows.size());
  ordinal_rows.reserve(rows.size());
  for (const uint64_t row : rows) {
    const uint64_t offsets_from = mul_or(row, w, "offset row start overflows u64");
    const uint64_t ordinals_from = mul_or(row, 8, "ordinal row start overflows u64");
    offset_rows.push_back(
        {&offsets, offsets_from, add_or(offsets_from, 2 * w, "offset row end overflows u64")});
    ordinal_rows.push_back(
        {&ordinals, ordinals_from, add_or(ordinals_from, 16, "ordinal row end overflows u64")});
  }
  const uint64_t page = pages_ ? page_checks_.get()->page_size : 0;
  const JoinedRanges offset_runs = join_ranges(offset_rows, page);
  const JoinedRanges ordinal_runs = join_ranges(ordinal_rows, page);
  std::vector<SectionRange> reads = offset_runs.runs;
  reads.insert(reads.end(), ordinal_runs.runs.begin(), ordinal_runs.runs.end());
  std::vector<Bytes> got = read_section_pages_many(reads);
  std::vector<PagedKeyRows> key_rows;
  key_rows.reserve(rows.size());
  for (size_t j = 0; j < rows.size(); ++j) {
    const size_t a = offset_runs.run_of[j];
    const size_t b = offset_runs.runs.size() + ordinal_runs.run_of[j];
    key_rows.push_back(
        key_rows_at(rows[j], run_part(got[a], reads[a], offset_rows[j].start, offset_rows[j].end),
                    run_part(got[b], reads[b], ordinal_rows[j].start, ordinal_rows[j].end)));
  }

  // Every block's decode budget is checked before anything of the blocks is fetched.
  for (const PagedKeyRows& r : key_rows) {
    in_path(path_, [&] { check_decode_budget(r.ordinal_delta, r.block_end - r.block_start); });
  }
  const EdgeSectionEntry& partners = required_section(kind::kPartners);
  std::vector<SectionRange> blocks, lsns, flags;
  blocks.reserve(key_rows.size());
  lsns.reserve(key_rows.size());
  for (const PagedKeyRows& r : key_rows) {
    blocks.push_back({&partners, r.block_start, r.block_end});
    const RowRanges ranges = row_ranges(r);
    lsns.push_back(ranges.lsns);
    if (ranges.tombstones.entry != nullptr) flags.push_back(ranges.tombstones);
  }
  const JoinedRanges block_runs = join_ranges(blocks, page);
  const JoinedRanges lsn_runs = join_ranges(lsns, page);
  const JoinedRanges flag_runs = join_ranges(flags, page);
  reads = block_runs.runs;
  reads.insert(reads.end(), lsn_runs.runs.begin(), lsn_runs.runs.end());
  reads.insert(reads.end(), flag_runs.runs.begin(), flag_runs.runs.end());
  got = read_section_pages_many(reads);
  const size_t lsn_first = block_runs.runs.size();
  const size_t flag_first = lsn_first + lsn_runs.runs.size();
  for (size_t j = 0; j < key_rows.size(); ++j) {
    const size_t a = block_runs.run_of[j];
    const size_t b = lsn_first + lsn_runs.run_of[j];
    std::string_view flag_bytes;
    uint64_t flag_base = 0;
    if (!flags.empty()) {
      const size_t c = flag_first + flag_runs.run_of[j];
      flag_bytes = run_part(got[c], reads[c], flags[j].start, flags[j].end);
      flag_base = flags[j].start;
    }
    out[found[j]] = key_edge_rows(
        key_rows[j], run_part(got[a], reads[a], blocks[j].start, blocks[j].end),
        run_part(got[b], reads[b], lsns[j].start, lsns[j].end), flag_bytes, flag_base);
  }
  return out;
}

}  // namespace zelkra::storage::sst::edges
